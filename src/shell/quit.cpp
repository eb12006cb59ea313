#include "shell/quit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>
#include <variant>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "session/run_slot.h"
#include "session/speak_for_me.h"
#include "shell/command_table.h"
#include "shell/managed_states.h"

namespace omvi::shell {
namespace {

using namespace core::awaitable_operators;
using Step = std::function<boost::asio::awaitable<void>()>;

// Runs one step to its end and reports that it ended, whatever it threw.
boost::asio::awaitable<void> run_step(Step step, core::OneShotSender<bool> done) {
  try {
    if (step) co_await step();
  } catch (...) {
  }
  done.send(true);
}

// Runs `step` on its own and waits for it at most `bound`: a step that hangs,
// also one that cannot be cancelled, is left behind.
boost::asio::awaitable<void> bounded(Step step, core::Clock& clock, core::Clock::duration bound) {
  auto [tx, rx] = core::make_oneshot<bool>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, run_step(std::move(step), std::move(tx)), boost::asio::detached);
  (void)co_await (rx.recv() || core::sleep_for(clock, bound));
}

// The dubbing job's own stop waits a bounded time; it blocks, so it runs on a
// thread of its own and the step awaits its end.
boost::asio::awaitable<void> stop_dubbing_job(std::shared_ptr<DubState> dub) {
  std::shared_ptr<DubJobHandle> job;
  {
    std::lock_guard lock(dub->job_mutex);
    job = std::move(dub->job);
  }
  if (!job) co_return;
  auto [tx, rx] = core::make_oneshot<bool>();
  std::thread([job, tx = std::move(tx)]() mutable {
    job->stop_and_wait();
    tx.send(true);
  }).detach();
  (void)co_await rx.recv();
}

}  // namespace

QuitSteps default_quit_steps(desktop::Desktop& app) {
  QuitSteps steps;
  if (auto state = app.states().try_get<AppState>()) {
    core::Clock* clock = &core::steady_clock();
    if (auto c = app.states().try_get<core::Clock*>()) clock = *c;
    // Mutes the run, stops it and awaits its task (itself bounded).
    steps.stop_run = [state, clock] { return session::stop_current_run(*state, *clock); };
  }
  if (auto dub = app.states().try_get<DubState>())
    steps.stop_dubbing = [dub] { return stop_dubbing_job(dub); };
  if (auto talk = app.states().try_get<session::TalkState>())
    steps.stop_talk = [talk]() -> boost::asio::awaitable<void> { return session::stop_running_talk(*talk); };
  return steps;
}

boost::asio::awaitable<void> quit_app(desktop::Desktop& app, QuitSteps steps, core::Clock& clock) {
  std::optional<core::AsyncMutexGuard<std::monostate>> start_lock;
  if (auto state = app.states().try_get<AppState>()) {
    start_lock = state->start_lock.try_lock();
    if (!start_lock) {
      // A run start or stop holds it: wait for it as long as for the run's stop.
      auto got = co_await (state->start_lock.async_lock({}, boost::asio::use_awaitable) ||
                           core::sleep_for(clock, steps.run_bound));
      if (got.index() == 0 && std::get<0>(got)) start_lock.emplace(std::move(*std::get<0>(got)));
    }
  }
  // A cancelled quit ends in the wait it is in (the wait throws
  // operation_aborted), before its next step and without asking for the exit:
  // only the runtime's shutdown cancels it, once the program is ending anyway.
  const std::pair<const Step*, core::Clock::duration> stops[] = {
      {&steps.stop_run, steps.run_bound}, {&steps.stop_dubbing, steps.dubbing_bound}, {&steps.stop_talk, steps.talk_bound}};
  for (const auto& [step, bound] : stops) co_await bounded(*step, clock, bound);
  app.exit(0);
}

void start_quit(desktop::Desktop& app) {
  auto services = app.states().try_get<CommandServices>();
  QuitSteps steps = default_quit_steps(app);
  if (auto own = app.states().try_get<QuitSteps>()) steps = *own;
  core::Clock* clock = &core::steady_clock();
  if (auto c = app.states().try_get<core::Clock*>()) clock = *c;
  const bool started = services && services->runner &&
                       services->runner->spawn_async("quit", [&app, steps, clock] { return quit_app(app, steps, *clock); });
  // Nothing left to run the task on: there is nothing to stop either.
  if (!started) app.exit(0);
}

}  // namespace omvi::shell
