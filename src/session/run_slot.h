// The live run's place in the program: AppState holds at most one
// RunningSession in its slot, a start lock that serialises starts and stops,
// and the counter of run numbers.
//
// Lock order: start_lock, then slot. The slot is held only to take, store or
// change a cell, never while a run's task is awaited; the run's own task
// locks it at its end to remove itself (only while its number is there).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "core/watch.h"

namespace omvi::session {

struct PauseState {
  bool paused = false;
  std::uint64_t resumes = 0;  // resumes since the run started
  std::optional<core::Clock::time_point> last_resume;

  bool operator==(const PauseState&) const = default;
};

using MutedFlag = std::shared_ptr<std::atomic<bool>>;
using VolumeCell = std::shared_ptr<std::atomic<std::uint8_t>>;

struct RunningSession {
  core::TaskHandle task;                 // the session task or the demo run
  MutedFlag muted;                       // shared with playback and the loop
  core::WatchSender<PauseState> pause;   // the loop holds a receiver
  VolumeCell volume;                     // 0..100, shared with playback and the loop
  std::uint64_t number = 0;
  core::OneShotSender<bool> stop;        // the run's task holds the receiver
};

using RunSlot = core::AsyncMutex<std::optional<RunningSession>>;

// One for the program, the first managed state.
struct AppState {
  // The current run; shared with the run's task.
  std::shared_ptr<RunSlot> slot = std::make_shared<RunSlot>();
  // Held by a start for its whole length, and by stop_session, the quit task
  // and sign-out around stop_current_run. Waiters are served in arrival order.
  core::AsyncMutex<> start_lock;
  // A starting run takes the current value and adds one; the first run is 0.
  std::atomic<std::uint64_t> next_run_number{0};
};

// How long stop_current_run waits for a stopped run's task.
inline constexpr auto kRunStopWait = std::chrono::seconds(10);

// Takes the run out of the slot, mutes it, sends it the stop and waits for
// its task, at most kRunStopWait on `clock` (then logs and returns: the run
// is muted and out of the slot, and a wedged device must not hold every later
// start, stop and quit). Nothing when no run is there. Never fails. Runtime
// thread; `clock` and `log` must outlive the call.
boost::asio::awaitable<void> stop_current_run(AppState& state, core::Clock& clock,
                                              core::LogSink& log = core::null_log_sink());

// set_paused: mutes at once on a pause; the watch changes (and wakes its
// receivers) only when `paused` differs, a resume adds one to `resumes` and
// stamps `last_resume` with `now`. Nothing without a run. Runtime thread.
boost::asio::awaitable<void> set_paused(AppState& state, bool paused, core::Clock& clock);
// The change itself, under the watch's lock. Any thread.
void apply_pause(core::WatchSender<PauseState>& pause, bool paused, core::Clock::time_point now);

// set_voices: stores min(volume, 100) in the run's volume cell. Nothing
// without a run. Runtime thread.
boost::asio::awaitable<void> set_voices(AppState& state, std::uint8_t volume);

}  // namespace omvi::session
