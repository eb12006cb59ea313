/*
 * Carries the page's requests about the live run to the session code, taking the state and
 * services from the app's managed states. A start needs both, with a runtime, and fails without
 * them; the other commands need only the state and answer null when it is absent, as there is then
 * nothing to act on. Stopping is split in two: stop_live_run expects its caller to hold the start
 * lock, and cmd_stop_session takes that lock around it.
 */
#include "shell/session_commands.h"

#include "session/engine_events.h"
#include "session/run_session.h"
#include "session/run_slot.h"
#include "session/session_services.h"
#include "session/start_options.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;

// Without services the steady clock stands in, so a run can still be stopped or paused.
core::Clock& services_clock(const std::shared_ptr<session::SessionServices>& services) {
  return services ? *services->clock : core::steady_clock();
}
core::LogSink& services_log(const std::shared_ptr<session::SessionServices>& services) {
  return services ? *services->log : core::null_log_sink();
}

}  // namespace

boost::asio::awaitable<CommandOutcome> cmd_start_session(std::shared_ptr<const AsyncCommandCall> call) {
  auto options = session::read_start_options(call->args.at("opts"));
  if (!options) co_return failed(arg_error(call->name, "opts", options.error()));
  auto services = call->app.states().try_get<session::SessionServices>();
  auto state = call->app.states().try_get<session::AppState>();
  if (!services || !services->runtime || !state) co_return failed("not available yet: start_session");
  // Copied now because options is moved into run_session below, while the failure report still
  // needs the mode.
  const std::string mode = options->kind;
  desktop::Desktop* app = &call->app;
  // The callback keeps a bare pointer to the app, so the app must outlive whatever holds the
  // callback.
  std::function<void(const core::Json&)> emit = [app](const core::Json& payload) {
    (void)app->emit(session::kEngineEvent, payload);
  };
  auto start = session::run_session(services, state, std::move(emit), std::move(*options));
  auto started = co_await std::move(start);
  if (!started) {
    if (services->track) {
      core::Json props = core::Json::object();
      props["mode"] = mode;
      props["stage"] = "start";
      services->track("translation_failed", std::move(props));
    }
    co_return failed(std::move(started).error());
  }
  co_return CommandOutcome(json(nullptr));
}

boost::asio::awaitable<void> stop_live_run(desktop::Desktop& app) {
  auto state = app.states().try_get<session::AppState>();
  if (!state) co_return;
  auto services = app.states().try_get<session::SessionServices>();
  co_await session::stop_current_run(*state, services_clock(services), services_log(services));
}

boost::asio::awaitable<CommandOutcome> cmd_stop_session(std::shared_ptr<const AsyncCommandCall> call) {
  auto state = call->app.states().try_get<session::AppState>();
  if (!state) co_return CommandOutcome(json(nullptr));
  // Held until this coroutine returns, so the stop can't overlap an install that holds the same
  // lock. stop_live_run relies on it and doesn't lock again.
  auto start_guard = co_await state->start_lock.lock();
  co_await stop_live_run(call->app);
  co_return CommandOutcome(json(nullptr));
}

boost::asio::awaitable<CommandOutcome> cmd_set_paused(std::shared_ptr<const AsyncCommandCall> call) {
  auto state = call->app.states().try_get<session::AppState>();
  if (!state) co_return CommandOutcome(json(nullptr));
  const bool paused = call->args.at("paused").get<bool>();
  auto services = call->app.states().try_get<session::SessionServices>();
  co_await session::set_paused(*state, paused, services_clock(services));
  co_return CommandOutcome(json(nullptr));
}

boost::asio::awaitable<CommandOutcome> cmd_set_voices(std::shared_ptr<const AsyncCommandCall> call) {
  auto state = call->app.states().try_get<session::AppState>();
  if (!state) co_return CommandOutcome(json(nullptr));
  const auto volume = static_cast<std::uint8_t>(call->args.at("volume").get<std::uint64_t>());
  co_await session::set_voices(*state, volume);
  co_return CommandOutcome(json(nullptr));
}

}  // namespace omvi::shell
