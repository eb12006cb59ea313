// Requests to the translation service's HTTPS interface and the reading of
// its session answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"
#include "translation/api_error.h"

namespace omvi::translation {

inline constexpr std::string_view kUlmarVersion = "2026-11-10";
inline constexpr std::string_view kServiceUserAgent = "omvi/0.1.9";
inline constexpr std::chrono::milliseconds kServiceRequestTimeout = std::chrono::seconds(15);
inline constexpr std::string_view kSessionsPath = "/v1/translation/sessions";
// Session and account answers are small JSON objects.
inline constexpr std::size_t kServiceAnswerMaxBytes = 1u << 20;

// A request to `base_url` (every trailing "/" removed) followed directly by
// `path`, with the headers Authorization "Bearer {token}" (sensitive),
// Ulmar-Version and User-Agent, a time-out of 15 s from the start of
// connecting until the body is read (`timeout` only for tests), and an
// answer of at most kServiceAnswerMaxBytes. Never fails
// itself: a bad URL or a token that is no valid header value fails the send,
// before connecting. Any thread.
net::HttpRequest service_request(std::string_view base_url, std::string_view token, std::string_view method,
                                 std::string_view path, std::chrono::milliseconds timeout = kServiceRequestTimeout);

// The service's answer to a session creation or a session re-read.
struct SessionInfo {
  std::string id;
  std::string stream_url;
  std::optional<std::string> client_secret;  // a secret: never log
  std::int64_t expires_at = 0;                // Unix seconds
  std::string status;
  std::optional<std::string> end_reason;
};

// A 2xx answer read as a SessionInfo, any other status as a service error
// (with the "request-id" header when the body names none). A body the strict
// reader refuses (read_service_json) gives "bad_response" "unreadable
// response", except that a 2xx body with a repeated member in any object, like
// one with a missing or mistyped required member, gives "bad_response"
// "unexpected session shape". Any thread.
Result<SessionInfo, ApiError> read_session_response(const net::HttpResponse& response);

// The "request-id" header when it holds only visible ASCII and tabs.
std::optional<std::string> header_request_id(const net::HttpResponse& response);

// A transport failure of a service request, as the callers report it.
ApiError network_error(const net::HttpError& error);

}  // namespace omvi::translation
