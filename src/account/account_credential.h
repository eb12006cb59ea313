// The credential of the signed-in account: turns the stored web session into
// translation-service access tokens ("{web_url}/api/auth/token"), served from
// the process-wide cache for 780 s. It carries no data of its own: every
// instance shares the AccountState.
#pragma once

#include <memory>

#include "account/account_state.h"
#include "account/credential.h"

namespace omvi::account {

inline constexpr std::chrono::milliseconds kTokenRequestTimeout{10'000};

class AccountCredential final : public Credential {
 public:
  explicit AccountCredential(std::shared_ptr<AccountState> state) : state_(std::move(state)) {}

  // A cached token while it is valid (unless `force_refresh`), else a new one
  // from the web service. signed_out: no stored session, or the service
  // rejected it (the account is then forgotten), or the account was forgotten
  // meanwhile. unavailable: the service failed or sent no token, or the
  // keyring did not answer. Runtime thread; keyring calls go to the
  // runtime's blocking pool.
  boost::asio::awaitable<Result<std::string, CredentialError>> access_token(bool force_refresh) override;

 private:
  std::shared_ptr<AccountState> state_;
};

}  // namespace omvi::account
