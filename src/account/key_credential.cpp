/*
 * Serves a fixed service key as the access token: from_environment reads the key once, and later
 * changes to the variable don't reach the credential.
 */
#include "account/key_credential.h"

#include "account/credential_source.h"

namespace omvi::account {

std::shared_ptr<KeyCredential> KeyCredential::from_environment() {
  auto key = translation_key_from_env();
  if (!key) return nullptr;
  return std::make_shared<KeyCredential>(std::move(*key));
}

boost::asio::awaitable<Result<std::string, CredentialError>> KeyCredential::access_token(bool /*force_refresh*/) {
  co_return key_;
}

}  // namespace omvi::account
