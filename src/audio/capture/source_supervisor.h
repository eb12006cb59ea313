// Keeps one capture source alive: starts it through its factory on a start-up
// thread with a deadline, forwards its chunks, notices its end, a stall or a
// stream error, reports every failure once and restarts it after 1, 2 and 4 s;
// after a fourth failure in a row it waits (parked) for a control message, a
// device that the server adds, or at the latest 30 s. A device added while it
// backs off ends that wait too (the back-off goes on counting). Device changes
// and forced restarts arrive as SourceControl messages.
//
// Every timer runs on the injected clock, so the whole timing runs on a
// manual clock in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/capture_error.h"
#include "audio/capture/capture_records.h"
#include "audio/capture/capture_source.h"
#include "audio/capture/chunk_stream.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"

namespace omvi::audio::capture {

inline constexpr std::chrono::seconds kSourceStartupDeadline{5};
inline constexpr std::chrono::seconds kSourceStallTimeout{5};
inline constexpr std::chrono::seconds kSourceStableRun{30};
inline constexpr std::chrono::seconds kSourceRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)};
// How long a parked supervisor waits before it tries again on its own.
inline constexpr std::chrono::seconds kSourceParkedRetry{30};
inline constexpr std::size_t kSourceEventCapacity = 32;
inline constexpr const char* kSourceStartupThreadName = "audio-capture-startup";

// A started source. Dropping it stops the capture and releases the device.
struct StartedSource {
  // The opened device's name (the microphone); none for system audio.
  std::optional<std::string> device;
  ChunkStream chunks;
};

using SourceStartResult = Result<StartedSource, CaptureError>;

// Starts one source anew on each call: (preferred device or none, excluded
// device names) → the started source or an error. Shared; called on a start-up
// thread, so it may block (bounded).
using SourceFactory =
    std::shared_ptr<const std::function<SourceStartResult(std::optional<std::string>, const std::vector<std::string>&)>>;

template <typename F>
SourceFactory make_source_factory(F fn) {
  return std::make_shared<
      const std::function<SourceStartResult(std::optional<std::string>, const std::vector<std::string>&)>>(
      std::move(fn));
}

// The bounded channel of 32 events that both supervisors of a capture share.
inline std::pair<core::Sender<SourceEvent>, core::Receiver<SourceEvent>> make_source_event_channel() {
  return core::make_bounded_channel<SourceEvent>(kSourceEventCapacity);
}

// A device that the server added (a source for the microphone, a sink for
// system audio). Only its arrival matters.
struct DeviceAdded {};

// Where the supervisor waits; reported just before each wait (tests and logs).
enum class SupervisorPhase { starting, waiting_late_start, running, backing_off, parked, finished };
const char* supervisor_phase_name(SupervisorPhase phase);

struct SupervisorStep {
  SupervisorPhase phase = SupervisorPhase::starting;
  // When the wait ends by itself (start-up deadline, stall deadline, back-off,
  // parked retry); none for a late start-up and for finished.
  std::optional<core::Clock::time_point> until;
};

struct SupervisorOptions {
  core::Clock* clock = nullptr;  // the steady clock when null
  core::LogSink* log = nullptr;
  // Arrivals of devices. One that comes after a start attempt began ends the
  // back-off or parked wait that follows at once. None: only control messages
  // and the timers do.
  core::Receiver<DeviceAdded> device_added;
  // Called on the supervisor's executor before each wait.
  std::function<void(const SupervisorStep&)> on_step;
};

// Runs until `cancel` is requested, the control channel is closed (all its
// senders gone) or an event cannot be sent (the processing loop is gone).
// Never ends because of source failures alone. Runtime thread.
boost::asio::awaitable<void> supervise_source(CaptureSource source, std::optional<std::string> preferred,
                                              SourceFactory factory, core::Receiver<SourceControl> control,
                                              core::Sender<SourceEvent> events, std::stop_token cancel,
                                              SupervisorOptions options = {});

// The body of a start-up thread: checks cancellation, takes this kind's
// process-wide start-up flag, calls the factory, clears the flag (also when
// the factory throws) and returns what the supervisor is to receive; none when
// the factory threw (the supervisor then sees "channel closed"; what it threw
// goes to `thrown`). A result that
// nobody receives any more is dropped by the caller, which stops it.
// Start-up thread.
std::optional<SourceStartResult> run_source_startup(CaptureSource source, const SourceFactory& factory,
                                     std::optional<std::string> preferred, const std::vector<std::string>& excluded,
                                     std::stop_token cancel, std::string* thrown = nullptr);

// Whether a factory call for this kind of source is in progress in the process. Any thread.
bool source_startup_in_progress(CaptureSource source);

}  // namespace omvi::audio::capture
