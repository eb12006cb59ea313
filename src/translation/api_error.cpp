/*
 * Turns failures into ApiError values from three origins: the application itself, a JSON body sent
 * by the service, and a credential that yielded no token. Credential failures are built through
 * client_error, so they share its kind and carry no request id.
 */
#include "translation/api_error.h"

#include <nlohmann/json.hpp>

namespace omvi::translation {

ApiError client_error(std::string code, std::string message) {
  return ApiError{"client_error", std::move(code), std::move(message), std::nullopt};
}

ApiError parse_api_error(const nlohmann::json& body) {
  const nlohmann::json* err = &body;
  if (body.is_object()) {
    // Presence alone decides, not type: {"error":null,"code":"x"} selects the null, so the code
    // becomes "unknown" and not "x".
    if (auto it = body.find("error"); it != body.end()) err = &*it;
  }
  auto text = [err](const char* name) -> std::optional<std::string> {
    if (!err->is_object()) return std::nullopt;
    auto it = err->find(name);
    // A mistyped member counts as absent, but an empty string is kept.
    if (it == err->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ApiError e;
  e.kind = text("type").value_or("api_error");
  e.code = text("code").value_or("unknown");
  e.message = text("message").value_or("");
  e.request_id = text("request_id");
  return e;
}

ApiError credential_api_error(account::CredentialError error) {
  return error == account::CredentialError::signed_out ? client_error("key_invalid", "not signed in")
                                                       : client_error("network", "couldn't refresh the access token");
}

}  // namespace omvi::translation
