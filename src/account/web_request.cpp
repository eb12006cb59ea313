/*
 * Builds requests for the web account service and reads JSON without converting between types.
 * Requests made here share the User-Agent and the body limit, and carry a token or a JSON body
 * only when the caller gives one. The readers report unfit input through their return value, so
 * callers can chain them and stop at the first failure.
 */
#include "account/web_request.h"

#include "account/credential_source.h"
#include "core/build_info.h"

namespace omvi::account {

std::string web_base_url() {
  if (auto set = env_text(kWebUrlVariable)) return std::move(*set);
  return std::string(core::kWebUrl);
}

const std::string& user_agent() {
  // Built on first use; the language makes this initialisation thread-safe, and the returned
  // reference stays valid while the program runs.
  static const std::string agent = "omvi/" + std::string(core::kAppVersion) + " (linux)";
  return agent;
}

net::HttpRequest web_request(std::string method, const std::string& base, const char* path,
                             std::chrono::milliseconds timeout, const std::optional<std::string>& session_token,
                             std::optional<std::string> json_body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = base + path;  // no separator added or removed
  request.timeout = timeout;
  request.max_body_bytes = 1u << 20;
  if (session_token) request.add_header("Authorization", "Bearer " + *session_token, /*sensitive=*/true);
  request.add_header("User-Agent", user_agent());
  if (json_body) {
    request.add_header("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  return request;
}

bool read_optional_string(const core::Json& object, const char* name, std::optional<std::string>& out) {
  const auto it = object.find(name);
  // True means acceptable, not present. `out` is not reset here, so it must come in empty for the
  // caller to tell the two apart.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_optional_unsigned(const core::Json& object, const char* name, std::optional<std::uint64_t>& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  // Only an integer literal reads as unsigned: -1, 1.5 and 1e3 do not.
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

std::optional<std::string> string_member(const core::Json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  // Unlike in the optional readers, null is a failure here, the same as an absent member.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<core::Json> parse_object(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

core::Json body_json_or_null(const std::string& body) {
  auto parsed = core::parse_json(body);
  // A body that is the literal null gives the same result as an unreadable one.
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

}  // namespace omvi::account
