/*
 * Installs a downloaded update only when no translation work would be cut off, then asks for the
 * restart. Both the page's install command and the background update task end in
 * install_and_restart, so the same checks guard either path. It takes the start lock, looks for a
 * live run and an open dubbing job, installs on the update pool, and leaves the lock with the
 * Updates object before restarting. Each early return drops the lock, so runs can start again
 * after a refusal or failure.
 */
#include "shell/update_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"

namespace omvi::shell {
namespace {

namespace asio = boost::asio;
using json = desktop::Json;
using InstallResult = Result<std::filesystem::path, std::string>;

// A plain function (see updates.cpp on GCC 12 and coroutine arguments).
asio::awaitable<std::optional<InstallResult>> install_on(std::shared_ptr<updates::Updates> updates,
                                                         std::shared_ptr<const updates::ReadyUpdate> ready) {
  updates->log().info("update: installing " + ready->release.version);
  // The layout is dereferenced unchecked, so the caller must have made sure it exists. Both shared
  // pointers are parameters, which keeps the package bytes alive in this coroutine's frame during
  // the install.
  co_return updates->updater().install(*updates->layout(), ready->release, ready->bytes, updates->install_hook);
}

}  // namespace

asio::awaitable<std::optional<std::string>> install_and_restart(std::shared_ptr<AppState> app_state,
                                                                std::shared_ptr<DubState> dub,
                                                                std::shared_ptr<updates::Updates> updates,
                                                                std::shared_ptr<const updates::ReadyUpdate> ready,
                                                                std::function<void()> restart) {
  const std::optional<std::string> refused(std::string{kInstallRefused});
  // Tried and not waited for: a held lock means a run is starting or stopping, which is itself a
  // reason to refuse.
  auto start_guard = app_state->start_lock.try_lock();
  if (!start_guard) co_return refused;
  {
    // This wait suspends the coroutine. The inner scope frees the slot straight after the check,
    // while the start lock stays held through the install.
    auto slot = co_await app_state->slot->async_lock(std::stop_token{}, asio::use_awaitable);
    if (!slot || (**slot).has_value()) co_return refused;  // the start lock goes with start_guard
  }
  {
    // An ordinary mutex, so nothing may be awaited within this scope. A finished job may still be
    // stored here; only an open channel refuses the install.
    std::lock_guard lock(dub->job_mutex);
    if (dub->job && dub->job->channel_open()) co_return refused;
  }
  if (!updates->layout()) {
    updates->log().info("update: install failed: " + updates->why_off());
    co_return std::optional<std::string>(std::string{kInstallFailed});
  }
  std::optional<InstallResult> installed;
  try {
    auto job = install_on(updates, ready);
    // An exception thrown on the pool is rethrown at this await, and the catch turns it into the
    // same failure text as an ordinary error.
    installed = co_await asio::co_spawn(updates->pool(), std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    updates->log().warn(std::string("update: installer task failed: ") + e.what());
    co_return std::optional<std::string>(std::string{kInstallFailed});
  }
  // Two layers are tested: the outer optional is empty when no result came back, the inner result
  // holds the installer's own error.
  if (!installed || !*installed) {
    updates->log().warn("update: install failed: " + (installed ? installed->error() : std::string("no result")));
    co_return std::optional<std::string>(std::string{kInstallFailed});
  }
  // No run may start before the program has restarted into the new version.
  updates->held_for_restart = std::make_shared<decltype(start_guard)>(std::move(start_guard));
  // Asked for only after the lock has moved to held_for_restart; in start_guard it would be freed
  // when this coroutine ends.
  if (restart) restart();
  co_return std::nullopt;
}

CommandOutcome cmd_update_ready(CommandCall& call) {
  auto updates = call.app.states().try_get<updates::Updates>();
  if (!updates) return json(nullptr);
  auto version = updates->ready_version();
  return version ? json(*version) : json(nullptr);
}

asio::awaitable<CommandOutcome> cmd_install_update(std::shared_ptr<const AsyncCommandCall> call) {
  auto updates = call->app.states().try_get<updates::Updates>();
  // Without an Updates object this is null too, so both cases give the same answer that there is
  // nothing to install.
  auto ready = updates ? updates->ready() : nullptr;
  if (!ready) co_return CommandOutcome(unexpected(json(std::string(kNoUpdateToInstall))));
  auto app_state = call->app.states().try_get<AppState>();
  auto dub = call->app.states().try_get<DubState>();
  if (!app_state || !dub) co_return CommandOutcome(unexpected(json(std::string(kInstallFailed))));
  desktop::Desktop* app = &call->app;
  auto install = install_and_restart(app_state, dub, updates, ready, [app] { app->restart(); });
  auto error = co_await std::move(install);
  if (error) co_return CommandOutcome(unexpected(json(*error)));
  co_return CommandOutcome(json(nullptr));
}

void start_update_task(desktop::Desktop& app) {
  auto updates = app.states().try_get<updates::Updates>();
  auto services = app.states().try_get<CommandServices>();
  if (!updates || !services || !services->runner) return;
  core::Clock* clock = &core::steady_clock();
  if (auto c = app.states().try_get<core::Clock*>()) clock = *c;
  desktop::Desktop* desk = &app;
  updates::UpdateHooks hooks;
  hooks.install_now = [desk, updates](std::shared_ptr<const updates::ReadyUpdate> ready) -> asio::awaitable<void> {
    // The inner lambda captures nothing and takes what it needs as parameters, which are copied
    // into the coroutine's frame. Captures would live in the lambda object, which is gone before
    // the coroutine first resumes.
    return [](desktop::Desktop* d, std::shared_ptr<updates::Updates> u,
              std::shared_ptr<const updates::ReadyUpdate> r) -> asio::awaitable<void> {
      auto app_state = d->states().try_get<AppState>();
      auto dub = d->states().try_get<DubState>();
      if (!app_state || !dub) co_return;
      auto install = install_and_restart(app_state, dub, u, r, [d] { d->restart(); });
      (void)co_await std::move(install);  // a refusal or failure: the package is announced instead
    }(desk, updates, std::move(ready));
  };
  hooks.announce = [desk](const std::string& version) { (void)desk->emit(updates::kUpdateReadyEvent, json(version)); };
  (void)services->runner->spawn_async("update", [updates, hooks, clock]() -> asio::awaitable<void> {
    return updates::update_task(updates, hooks, clock, {});
  });
}

}  // namespace omvi::shell
