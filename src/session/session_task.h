// The task of one run: the session loop of a translating run, or the demo
// run of a run without a credential. Whatever happens inside, the task ends
// the same way: a fault that escapes (an exception) becomes the status
// "error" "Translation stopped unexpectedly.", and the task removes its own
// entry from the run slot when the slot still holds its number, so a late
// task never removes a newer run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/oneshot.h"
#include "session/capture_item.h"
#include "session/engine_events.h"
#include "session/run_slot.h"
#include "session/session_loop.h"
#include "session/session_services.h"

namespace omvi::session {

// Runs `body` to its end (or fault), drops what it holds, reports a fault
// and removes the run numbered `number` from `slot`. Runtime thread.
boost::asio::awaitable<void> session_task(EmitContext emit, std::shared_ptr<RunSlot> slot, std::uint64_t number,
                                          boost::asio::awaitable<void> body);

// What a demo run reads (not an aggregate, like SessionLoopInputs).
struct DemoRunInputs {
  DemoRunInputs(EmitContext emit, std::optional<RunCapture> capture, bool is_me, core::OneShotReceiver<bool> stop)
      : emit(std::move(emit)), capture(std::move(capture)), is_me(is_me), stop(std::move(stop)) {}
  EmitContext emit;
  std::optional<RunCapture> capture;  // full or file
  bool is_me = false;
  core::OneShotReceiver<bool> stop;
};

// A run without a credential: "live" with demo true, then the input levels
// (mic and system, at most one every 50 ms) until the stop ("idle" after zero
// levels), the end of a file (the same) or a capture failure ("error").
// Sends no audio anywhere and reports nothing to analytics. Runtime thread.
boost::asio::awaitable<void> demo_loop(std::shared_ptr<const SessionServices> services,
                                       std::unique_ptr<DemoRunInputs> inputs);

}  // namespace omvi::session
