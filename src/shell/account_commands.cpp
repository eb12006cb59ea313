/*
 * Answers the pages' account commands by handing them to the account code and turning its results
 * into command outcomes. The commands share the AccountState found among the managed states, and
 * each has its own answer when that state is absent. Sign-out is the one with a strict order: it
 * invalidates a pending sign-in, takes the start lock, stops the live run and the dubbing job,
 * forgets the stored session, and sends the notice only after the lock is released.
 */
#include "shell/account_commands.h"

#include "account/account_state.h"
#include "account/account_status.h"
#include "account/sign_in.h"
#include "account/sign_out.h"
#include "shell/managed_states.h"
#include "shell/session_commands.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;

// The pages and the browser as sign-in sees them.
class DesktopSignInEvents final : public account::SignInEvents {
 public:
  // Keeps a reference, so the application has to outlive the events object, which is shared with
  // the sign-in.
  explicit DesktopSignInEvents(desktop::Desktop& app) : app_(app) {}
  void emit_status(const core::Json& payload) override { (void)app_.emit(account::kSignInStatusEvent, payload); }
  void open_uri(const std::string& uri) override { (void)app_.open_uri(uri); }

 private:
  desktop::Desktop& app_;
};

}  // namespace

boost::asio::awaitable<CommandOutcome> cmd_auth_start(std::shared_ptr<const AsyncCommandCall> call) {
  auto state = call->app.states().try_get<account::AccountState>();
  if (!state) co_return failed("Couldn't start sign-in");
  std::shared_ptr<account::SignInEvents> events = std::make_shared<DesktopSignInEvents>(call->app);
  auto started = co_await account::auth_start(state, events);
  if (!started) co_return failed(started.error());
  CommandOutcome out(std::move(*started));
  co_return out;
}

boost::asio::awaitable<CommandOutcome> cmd_auth_status(std::shared_ptr<const AsyncCommandCall> call) {
  auto state = call->app.states().try_get<account::AccountState>();
  if (!state) co_return CommandOutcome(account::account_status_json({}));
  std::optional<std::string> url;
  // A translationUrl that is not a string is treated like an absent one, and the refresh goes
  // ahead without a URL.
  if (const auto it = call->args.find("translationUrl"); it != call->args.end() && it->is_string())
    url = it->get<std::string>();
  const auto status = co_await account::refresh_account(state, std::move(url));
  CommandOutcome out(account::account_status_json(status));
  co_return out;
}

boost::asio::awaitable<CommandOutcome> cmd_auth_sign_out(std::shared_ptr<const AsyncCommandCall> call) {
  auto state = call->app.states().try_get<account::AccountState>();
  auto app_state = call->app.states().try_get<AppState>();
  if (!state || !app_state) co_return failed("Couldn't sign out");
  auto& runtime = state->runtime;
  account::AccountState* st = state.get();
  // A sign-in in progress stops without saving or reporting.
  co_await runtime.run_blocking([st] { account::bump_sign_in_generation(*st); });

  std::optional<account::Stored> session;
  bool forgotten = false;
  {
    // Lock order: the application's start lock, then the sign-in lock.
    auto start_guard = co_await app_state->start_lock.async_lock(runtime.stop_token());
    // An empty guard means the lock was not obtained. The command fails here with the stored
    // session untouched, though a pending sign-in has already been invalidated.
    if (!start_guard) co_return failed("Couldn't sign out");
    // Stop what runs on the account: the live run, then a dubbing job (a
    // stand-in until dubbing lands: asked to stop, a bounded wait on the
    // blocking pool).
    co_await stop_live_run(call->app);
    if (auto dub = call->app.states().try_get<DubState>()) {
      DubState* d = dub.get();
      co_await runtime.run_blocking([d] {
        std::shared_ptr<DubJobHandle> job;
        {
          std::lock_guard lock(d->job_mutex);
          // Moving the handle out under the mutex leaves the state without a job. The wait then
          // runs after the mutex is released, so others needing job_mutex are not held up by it.
          job = std::move(d->job);
        }
        if (job) job->stop_and_wait();
      });
    }
    // Runs while the start lock is still held and after the run and the job have been dealt with,
    // so the credentials go last.
    auto local = co_await runtime.run_blocking([st] { return account::forget_on_sign_out(*st); });
    session = std::move(local.session);
    forgotten = local.forgotten.has_value();
  }
  // Outside the block above, so the start lock is free during the notice. It is sent whenever a
  // session was handed back, even if forgetting failed and the answer below is a failure.
  if (session) co_await account::send_sign_out_notice(state, std::move(*session));
  if (!forgotten) co_return failed(account::kSignOutFailed);
  co_return CommandOutcome(json(nullptr));
}

CommandOutcome cmd_auth_cancel(CommandCall& call) {
  if (auto state = call.app.states().try_get<account::AccountState>()) account::auth_cancel(*state);
  return json(nullptr);
}

}  // namespace omvi::shell
