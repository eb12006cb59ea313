#include "translation/key_credential.h"

#include <cstdlib>

namespace omvi::translation {

ApiError credential_api_error(CredentialError error) {
  return error == CredentialError::signed_out ? client_error("key_invalid", "not signed in")
                                              : client_error("network", "couldn't refresh the access token");
}

std::shared_ptr<KeyCredential> KeyCredential::from_environment() {
  const char* value = std::getenv(kTranslationKeyVariable);
  if (value == nullptr || *value == '\0') return nullptr;
  return std::make_shared<KeyCredential>(value);
}

boost::asio::awaitable<Result<std::string, CredentialError>> KeyCredential::access_token(bool /*force_refresh*/) {
  co_return key_;
}

}  // namespace omvi::translation
