#include "account/web_request.h"

#include "account/credential_source.h"
#include "core/build_info.h"

namespace omvi::account {

std::string web_base_url() {
  if (auto set = env_text(kWebUrlVariable)) return std::move(*set);
  return std::string(core::kWebUrl);
}

const std::string& user_agent() {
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

core::Json body_json_or_null(const std::string& body) {
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

}  // namespace omvi::account
