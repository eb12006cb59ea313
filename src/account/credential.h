// The source of service access tokens: a static service key
// (KeyCredential) or the signed-in account. Tokens are secrets: never log
// them, and send them only over TLS or to a loopback address.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/result.h"

namespace omvi::account {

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

}  // namespace omvi::account
