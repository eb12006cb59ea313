// A credential for service tests: hands out `stale` until a refresh is
// forced, then `fresh`; or fails as told. Counts its calls.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "account/credential.h"

namespace omvi::translation::test {

class ScriptedCredential final : public account::Credential {
 public:
  ScriptedCredential(std::string stale, std::string fresh) : stale_(std::move(stale)), fresh_(std::move(fresh)) {}
  explicit ScriptedCredential(account::CredentialError failure) : failure_(failure) {}

  boost::asio::awaitable<Result<std::string, account::CredentialError>> access_token(bool force_refresh) override {
    ++calls;
    if (force_refresh) ++refreshes;
    if (failure_) co_return unexpected(*failure_);
    co_return force_refresh ? fresh_ : stale_;
  }

  std::atomic<int> calls{0};
  std::atomic<int> refreshes{0};

 private:
  std::string stale_;
  std::string fresh_;
  std::optional<account::CredentialError> failure_;
};

}  // namespace omvi::translation::test
