/*
 * Stops and adjusts the run stored in the slot. Stopping takes the run out first and then waits
 * for its task, while pause and volume changes happen under the slot lock, on cells that the run
 * shares.
 */
#include "session/run_slot.h"

#include <algorithm>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "session/start_options.h"

namespace omvi::session {

boost::asio::awaitable<void> stop_current_run(AppState& state, core::Clock& clock, core::LogSink& log) {
  using namespace core::awaitable_operators;
  std::optional<RunningSession> run;
  {
    auto slot = co_await state.slot->lock();
    // The exchange leaves the slot truly empty, where a plain move would leave a hollow run in it.
    // The lock ends with this block: the task needs it to finish, so waiting while holding it
    // would use up the whole timeout.
    run = std::exchange(*slot, std::nullopt);
  }
  if (!run) co_return;
  // Playback falls silent before anything else happens.
  if (run->muted) run->muted->store(true);
  (void)run->stop.send(true);  // a task that has ended has no receiver left
  if (run->task) {
    auto ended = co_await (run->task.join() || core::sleep_for(clock, kRunStopWait));
    // Index 1 means the sleep finished before the task did.
    if (ended.index() == 1)
      core::Logger(log, "session").warn("run " + std::to_string(run->number) +
                                        " did not end within 10 s of its stop; left to end on its own");
  }
  // Dropping the run closes its pause watch.
}

void apply_pause(core::WatchSender<PauseState>& pause, bool paused, core::Clock::time_point now) {
  pause.modify([&](PauseState& s) {
    if (s.paused == paused) return false;
    if (s.paused && !paused) {
      s.resumes += 1;
      s.last_resume = now;
    }
    s.paused = paused;
    return true;
  });
}

boost::asio::awaitable<void> set_paused(AppState& state, bool paused, core::Clock& clock) {
  auto slot = co_await state.slot->lock();
  if (!*slot) co_return;
  auto& run = **slot;
  // Only a pause touches the flag; a resume doesn't unmute here.
  if (paused && run.muted) run.muted->store(true);
  if (run.pause) apply_pause(run.pause, paused, clock.now());
}

boost::asio::awaitable<void> set_voices(AppState& state, std::uint8_t volume) {
  auto slot = co_await state.slot->lock();
  if (!*slot || !(*slot)->volume) co_return;
  (*slot)->volume->store(std::min(volume, kFullVolume));
}

}  // namespace omvi::session
