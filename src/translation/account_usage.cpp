/*
 * Asks the service for the account's plan and minutes and turns the answer into a Me or an
 * ApiError. fetch_me checks the base address, sends the authorised request and passes the response
 * to read_me_response, which picks the reading by status: account data for 2xx, an error body
 * otherwise. The shape is checked strictly, so one missing or mistyped required field rejects the
 * whole answer and no half-filled Me gets out.
 */
#include "translation/account_usage.h"

#include <limits>

#include "translation/service_json.h"
#include "translation/service_request.h"

namespace omvi::translation {

namespace {

// Accepts whole numbers that fit a signed 64-bit value. 9223372036854775807 passes, while
// 9223372036854775808 gives none where a plain cast would turn it negative.
std::optional<std::int64_t> read_int64(const core::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

std::optional<double> read_number(const core::Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// The pointer leads into the object itself, so it holds only while that object lives unchanged.
// Null means the name is absent.
const core::Json* member(const core::Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<Me> read_me(const core::Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto* plan = member(v, "plan");
  const auto* period = member(v, "period");
  const auto* minutes = member(v, "minutes");
  if (!plan || !plan->is_string() || !period || !period->is_object() || !minutes || !minutes->is_object()) {
    return std::nullopt;
  }
  Me me;
  me.plan = plan->get<std::string>();
  const auto* start = member(*period, "start");
  const auto* end = member(*period, "end");
  auto start_value = start ? read_int64(*start) : std::nullopt;
  auto end_value = end ? read_int64(*end) : std::nullopt;
  if (!start_value || !end_value) return std::nullopt;
  me.period = {*start_value, *end_value};
  // The order of the names sets the order of the values that fill me.minutes below, so the two
  // must change together.
  std::optional<double> values[3];
  const char* names[3] = {"included", "used", "left"};
  for (int i = 0; i < 3; ++i) {
    const auto* m = member(*minutes, names[i]);
    values[i] = m ? read_number(*m) : std::nullopt;
    if (!values[i]) return std::nullopt;
  }
  me.minutes = {*values[0], *values[1], *values[2]};
  // Optional and copied as it stands, with no check of its shape.
  if (const auto* dub = member(v, "dub_minutes")) me.dub_minutes = *dub;
  // Absent and null both leave live_session unset, but any other value that isn't a string rejects
  // the whole answer.
  if (const auto* live = member(v, "live_session"); live && !live->is_null()) {
    if (!live->is_string()) return std::nullopt;
    me.live_session = live->get<std::string>();
  }
  return me;
}

}  // namespace

Result<Me, ApiError> read_me_response(const net::HttpResponse& response) {
  const bool success = response.status >= 200 && response.status <= 299;
  auto body = read_service_json(response.body);
  // The status decides how a repeated key is reported: with 200 it is an unexpected shape, with
  // 500 an unreadable response.
  if (!body) {
    // An answer with a repeated key is well-formed text of the wrong shape.
    if (success && !body.error().duplicate_key.empty()) {
      return unexpected(client_error("bad_response", "unexpected /v1/me shape"));
    }
    return unexpected(client_error("bad_response", "unreadable response"));
  }
  if (success) {
    auto me = read_me(core::Json(*body));
    if (!me) return unexpected(client_error("bad_response", "unexpected /v1/me shape"));
    return std::move(*me);
  }
  ApiError error = parse_api_error(*body);
  // The id in the body wins; the header's is used only when the body has none.
  if (!error.request_id) error.request_id = header_request_id(response);
  return unexpected(std::move(error));
}

boost::asio::awaitable<Result<Me, ApiError>> fetch_me(const ServiceHttp& http, std::string base_url,
                                                      account::Credential& credential) {
  // Checked before the credential is used, so an unusable address ends the call without a request.
  if (auto usable = check_service_base_url(base_url); !usable) co_return unexpected(usable.error());
  auto response = co_await send_authorized(http, credential, [&](std::string_view token) {
    return service_request(base_url, token, "GET", kMePath);
  });
  if (!response) co_return unexpected(std::move(response).error());
  co_return read_me_response(*response);
}

}  // namespace omvi::translation
