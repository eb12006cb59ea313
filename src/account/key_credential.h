// The credential of a static service key from ULMAR_TRANSLATION_KEY.
#pragma once

#include <memory>
#include <string>

#include "account/credential.h"

namespace omvi::account {

class KeyCredential final : public Credential {
 public:
  // `key` must not be empty. It is the token as is, without a prefix.
  explicit KeyCredential(std::string key) : key_(std::move(key)) {}

  // The key of translation_key_from_env(), or null without one. Any thread.
  static std::shared_ptr<KeyCredential> from_environment();

  // Completes at once with a copy of the key; `force_refresh` is ignored and
  // it never fails. Any coroutine.
  boost::asio::awaitable<Result<std::string, CredentialError>> access_token(bool force_refresh) override;

 private:
  const std::string key_;
};

}  // namespace omvi::account
