// The account side of sign-out. The command (shell) runs, in order:
// cancel_sign_in_for_sign_out, then under the application's start lock it
// stops the live run and dubbing and calls forget_on_sign_out, and after
// releasing that lock sends the notice for the session it read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "account/account_state.h"
#include "account/stored_session.h"

namespace omvi::account {

inline constexpr const char* kSignOutFailed = "Couldn't remove the account from the keychain.";

struct SignOutLocal {
  std::optional<Stored> session;  // what was stored, for the notice
  Result<void, std::string> forgotten;
};

// Under the sign-in lock: advances the sign-in generation, reads the stored
// session and forgets the account (always). Blocking pool.
SignOutLocal forget_on_sign_out(AccountState& state);

// POST "{web_url}/api/auth/sign-out" with the bearer token, Origin web_url
// and the body "{}"; the outcome is ignored. Runtime thread.
boost::asio::awaitable<void> send_sign_out_notice(std::shared_ptr<AccountState> state, Stored session);

}  // namespace omvi::account
