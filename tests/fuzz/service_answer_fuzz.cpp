// The translation service's HTTP answers: a session creation or re-read,
// the account's "/v1/me" and the error body of any other status. The first
// two bytes pick the status, the next one how many bytes of request id
// header follow; the rest is the body.
#include "tests/fuzz/fuzz_check.h"
#include "translation/account_usage.h"
#include "translation/api_error.h"
#include "translation/service_json.h"
#include "translation/service_request.h"

#include <nlohmann/json.hpp>

using namespace omvi::translation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  omvi::net::HttpResponse response;
  response.status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::size_t id_size = std::min<std::size_t>(data[2], size - 3);
  if (id_size > 0) {
    response.headers.emplace_back("request-id", std::string(omvi::fuzz::as_text(data + 3, id_size)));
  }
  response.body = std::string(omvi::fuzz::as_text(data + 3 + id_size, size - 3 - id_size));

  if (auto id = header_request_id(response)) OMVI_FUZZ_CHECK(!id->empty());
  const bool success = response.status >= 200 && response.status < 300;
  const auto session = read_session_response(response);
  if (!success) OMVI_FUZZ_CHECK(!session.has_value());
  const auto me = read_me_response(response);
  if (!success) OMVI_FUZZ_CHECK(!me.has_value());
  // The service's own "type" and "code" strings are taken as they stand, an
  // empty one included; only a missing or non-string member gets a default.
  if (auto body = read_service_json(response.body)) {
    const ApiError error = parse_api_error(*body);
    const nlohmann::json& err = body->is_object() && body->contains("error") ? (*body)["error"] : *body;
    const bool has_code = err.is_object() && err.contains("code") && err["code"].is_string();
    OMVI_FUZZ_CHECK(has_code || error.code == "unknown");
  }
  return 0;
}
