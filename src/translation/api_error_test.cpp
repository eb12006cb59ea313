/*
 * Runs parse_api_error over wrapped, flat and malformed bodies and compares complete ApiError
 * values, so a default that leaks into the wrong field shows up. A last test fixes what
 * client_error fills in.
 */
#include "translation/api_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace omvi::translation {
namespace {

// Once "error" exists, outer members are ignored, so the "request_id" beside it is lost. The final
// case mixes an empty "type", which is kept, with mistyped members, which fall back one by one.
TEST(ParseApiError, BothShapesAndEveryDefault) {
  struct Case {
    const char* body;
    ApiError expected;
  } cases[] = {
      {R"({})", {"api_error", "unknown", "", std::nullopt}},
      {R"({"error":"nope"})", {"api_error", "unknown", "", std::nullopt}},
      {R"({"error":null,"code":"x"})", {"api_error", "unknown", "", std::nullopt}},
      {R"([1,2])", {"api_error", "unknown", "", std::nullopt}},
      {R"("text")", {"api_error", "unknown", "", std::nullopt}},
      {R"({"error":{"code":"rate_limited"},"request_id":"top"})", {"api_error", "rate_limited", "", std::nullopt}},
      {R"({"type":"invalid_request","code":"bad","message":"m","request_id":"r1"})",
       {"invalid_request", "bad", "m", "r1"}},
      {R"({"error":{"type":"api_error","code":"internal","message":"oops","request_id":"r2"}})",
       {"api_error", "internal", "oops", "r2"}},
      {R"({"type":"","code":42,"message":["m"],"request_id":7})", {"", "unknown", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The body itself labels a failing case.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_api_error(nlohmann::json::parse(c.body)), c.expected);
  }
}

TEST(ParseApiError, ClientErrorHasNoRequestId) {
  EXPECT_EQ(client_error("network", "couldn't"), (ApiError{"client_error", "network", "couldn't", std::nullopt}));
}

}  // namespace
}  // namespace omvi::translation
