// The source of service access tokens: a static service key
// (KeyCredential) or the signed-in account. Tokens are secrets: never log
// them, and send them only over TLS or to a loopback address.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/result.h"
#include "translation/api_error.h"

namespace omvi::translation {

enum class CredentialError {
  signed_out,   // no usable account session
  unavailable,  // no token for now (refresh failed)
};

class Credential {
 public:
  virtual ~Credential() = default;
  // Yields a token. `force_refresh` skips any cached token; callers set it
  // once after the service refused a token with status 401. Any coroutine.
  virtual boost::asio::awaitable<Result<std::string, CredentialError>> access_token(bool force_refresh) = 0;
};

// How a credential failure is reported to the user: "key_invalid" "not
// signed in", or "network" "couldn't refresh the access token".
ApiError credential_api_error(CredentialError error);

}  // namespace omvi::translation
