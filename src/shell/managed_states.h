// The seven managed states, registered at start in this order: AppState,
// RegisteredShortcut, Watch, DubState, Updates, TalkState, MyVoice.
//
// RegisteredShortcut is complete, AppState is the live run's
// (session/run_slot.h), TalkState is session::TalkState and Updates is the
// updater's (updates/updates.h). The others are owned by later work (call
// watching, dubbing, my voice): each is a minimal stand-in holding what the
// shell touches today, to be replaced by its owner's real type of the same
// name.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async_mutex.h"
#include "desktop/accelerator.h"
#include "desktop/command_request.h"
#include "session/run_slot.h"
#include "session/speak_for_me.h"
#include "updates/updates.h"

namespace omvi::shell {

// The live run: the start lock, the run slot and the run numbers.
using session::AppState;
using session::RunningSession;

// The global shortcut that set_global_shortcut registered, if any.
struct RegisteredShortcut {
  std::mutex mutex;
  std::optional<desktop::Accelerator> current;
  // Set when a holder failed while changing the shortcut: the stored value no
  // longer says what is registered, so later changes are refused.
  bool unusable = false;
};

// Stand-in until call watching lands: its empty initial state.
struct Watch {
  std::mutex mutex;
  std::optional<desktop::Json> config;
};

// A running dubbing job as the shell sees it. Stand-in until dubbing lands.
class DubJobHandle {
 public:
  virtual ~DubJobHandle() = default;
  // Any thread but the main one: asks the job to stop and waits a bounded time.
  virtual void stop_and_wait() = 0;
  // Whether the job's command channel is still open (the job has not ended).
  // Any thread; brief.
  virtual bool channel_open() const { return true; }
};

// Stand-in until dubbing lands: the job slot and the player's media, each
// behind its own lock, both empty at start.
struct DubState {
  std::mutex job_mutex;
  std::shared_ptr<DubJobHandle> job;
  std::mutex media_mutex;
  std::optional<desktop::Json> media;  // the player's media
};

// The downloaded update and the time the program started.
using updates::Updates;

// Stand-in until my voice lands: no enrolment, no recorder, no take.
struct MyVoice {
  std::mutex mutex;
};

}  // namespace omvi::shell
