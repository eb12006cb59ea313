// The signed-in account's plan and remaining minutes (GET "/v1/me").
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/credential.h"
#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "translation/api_error.h"
#include "translation/service_http.h"

namespace omvi::translation {

inline constexpr std::string_view kMePath = "/v1/me";

struct MePeriod {
  std::int64_t start = 0;  // Unix seconds
  std::int64_t end = 0;
  bool operator==(const MePeriod&) const = default;
};

struct MeMinutes {
  double included = 0.0;
  double used = 0.0;
  double left = 0.0;
  bool operator==(const MeMinutes&) const = default;
};

struct Me {
  std::string plan;
  MePeriod period;
  MeMinutes minutes;
  core::Json dub_minutes;  // the raw value as sent; null when absent
  std::optional<std::string> live_session;
  bool operator==(const Me&) const = default;
};

// The answer of GET "/v1/me" as a Me: a 2xx JSON object with "plan",
// "period" {start, end} and "minutes" {included, used, left} ("unexpected
// /v1/me shape" when one is missing or mistyped, or a key repeats), any
// other status as the service's error (its request id from the
// "request-id" header when the body names none); a body that is no JSON "unreadable
// response". Any thread.
Result<Me, ApiError> read_me_response(const net::HttpResponse& response);

// One GET "/v1/me" with a token of `credential` (two requests after a 401).
// Changes nothing. Any coroutine.
boost::asio::awaitable<Result<Me, ApiError>> fetch_me(const ServiceHttp& http, std::string base_url,
                                                      account::Credential& credential);

}  // namespace omvi::translation
