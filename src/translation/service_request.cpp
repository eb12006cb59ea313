/*
 * Builds the authorized requests for the service and turns its responses into a SessionInfo or an
 * ApiError. A response body is parsed before its status decides how it is read: a 2xx body goes
 * through the field checks of read_session_info, any other through parse_api_error. The functions
 * share no state, and failures come back as values whose code callers branch on, as create_session
 * does with "network".
 */
#include "translation/service_request.h"

#include <nlohmann/json.hpp>

#include "net/url.h"
#include "translation/service_json.h"

namespace omvi::translation {

using nlohmann::json;

net::HttpRequest service_request(std::string_view base_url, std::string_view token, std::string_view method,
                                 std::string_view path, std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = net::join_url(base_url, path);
  request.add_header("Authorization", "Bearer " + std::string(token), /*sensitive=*/true);
  request.add_header("Ulmar-Version", std::string(kUlmarVersion));
  request.add_header("User-Agent", std::string(kServiceUserAgent));
  request.timeout = timeout;
  request.carries_secret = true;
  request.max_body_bytes = kServiceAnswerMaxBytes;
  return request;
}

namespace {

bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Unknown members are ignored; a missing required member or a mistyped known one refuses the whole
// session, so no half-filled SessionInfo gets out.
std::optional<SessionInfo> read_session_info(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  auto url = v.find("stream_url");
  auto expires = v.find("expires_at");
  if (id == v.end() || !id->is_string() || url == v.end() || !url->is_string() || expires == v.end()) {
    return std::nullopt;
  }
  SessionInfo info;
  if (expires->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so a value above INT64_MAX must be
    // refused before the signed read: 18446744073709551615 would come out as -1.
    if (expires->is_number_unsigned() && expires->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    info.expires_at = expires->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  info.id = id->get<std::string>();
  info.stream_url = url->get<std::string>();
  // Returns false only for a present value that is neither null nor a string; absent and null both
  // leave `out` empty.
  auto optional_text = [&v](const char* name, std::optional<std::string>& out) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!optional_text("client_secret", info.client_secret) || !optional_text("end_reason", info.end_reason)) {
    return std::nullopt;
  }
  // Unlike the two members above, a null status is refused; an absent one leaves the empty string.
  if (auto it = v.find("status"); it != v.end()) {
    if (!it->is_string()) return std::nullopt;
    info.status = it->get<std::string>();
  }
  return info;
}

}  // namespace

std::optional<std::string> header_request_id(const net::HttpResponse& response) {
  if (auto h = response.header("request-id"); h && visible_ascii_or_tab(*h)) return h;
  return std::nullopt;
}

Result<SessionInfo, ApiError> read_session_response(const net::HttpResponse& response) {
  const bool success = response.status >= 200 && response.status <= 299;
  auto body = read_service_json(response.body);
  if (!body) {
    // A session with a repeated key is well-formed text of the wrong shape.
    if (success && !body.error().duplicate_key.empty()) {
      return unexpected(client_error("bad_response", "unexpected session shape"));
    }
    return unexpected(client_error("bad_response", "unreadable response"));
  }

  if (success) {
    auto info = read_session_info(*body);
    if (!info) return unexpected(client_error("bad_response", "unexpected session shape"));
    return *info;
  }
  ApiError error = parse_api_error(*body);
  if (!error.request_id) error.request_id = header_request_id(response);
  return unexpected(std::move(error));
}

// The transport detail is dropped; the "network" code is what makes create_session try again.
ApiError network_error(const net::HttpError& /*error*/) {
  return client_error("network", "couldn't reach the translation service");
}

}  // namespace omvi::translation
