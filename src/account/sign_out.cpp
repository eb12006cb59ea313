/*
 * Clears the local account under the sign-in lock and, as a separate step, tells the web service
 * over HTTP. The session is read before it is forgotten, because the notice takes its token and
 * base URL from it.
 */
#include "account/sign_out.h"

#include "account/account_status.h"
#include "account/web_request.h"
#include "net/http_async.h"

namespace omvi::account {

SignOutLocal forget_on_sign_out(AccountState& state) {
  std::lock_guard lock(state.sign_in_lock);
  state.sign_in_generation.fetch_add(1);
  // An absent, unreadable or expired entry gives no session here, yet the account is still
  // forgotten below.
  SignOutLocal out{load_stored_session(*state.store, *state.wall), {}};
  out.forgotten = forget_account(state);
  if (!out.forgotten) state.log.warn("couldn't delete the stored session: " + out.forgotten.error());
  return out;
}

boost::asio::awaitable<void> send_sign_out_notice(std::shared_ptr<AccountState> state, Stored session) {
  auto request = web_request("POST", session.web_url, "/api/auth/sign-out", kAccountRequestTimeout,
                             session.session_token, std::string("{}"));
  request.add_header("Origin", session.web_url);
  net::HttpClient client;
  auto response = co_await net::async_send(client, std::move(request), state->runtime.blocking_executor());
  if (!response) state->log.info(std::string("sign-out notice not delivered: ") + net::to_string(response.error().kind));
}

}  // namespace omvi::account
