// The error value of every translation service call.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "account/credential.h"

namespace omvi::translation {

struct ApiError {
  std::string kind;  // "api_error" and the service's other kinds, or "client_error"
  std::string code;  // stable snake_case code: "network", "rate_limited", ...
  std::string message;
  std::optional<std::string> request_id;

  bool operator==(const ApiError&) const = default;
};

// An error found by the application itself: kind "client_error", no request id.
ApiError client_error(std::string code, std::string message);

// How a credential failure is reported to the user: "key_invalid" "not
// signed in", or "network" "couldn't refresh the access token".
ApiError credential_api_error(account::CredentialError error);

// Reads a service error body (or a stream "error" message, whole). The error
// object is the member "error" when the body is an object that has one,
// else the body itself; its string members "type", "code", "message" and
// "request_id" fill the fields, defaults "api_error", "unknown", "" and none.
// Never fails. Any thread.
ApiError parse_api_error(const nlohmann::json& body);

}  // namespace omvi::translation
