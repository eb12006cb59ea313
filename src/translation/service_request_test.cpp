/*
 * Tests the request builder, the reading of session answers and the mapping of credential
 * failures, with hand-made responses and no network. Many errors are compared as whole ApiError
 * values, so changing a code or a message text in the code under test breaks these tests.
 */
#include "translation/service_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "account/key_credential.h"
#include "translation/service_json.h"

namespace omvi::translation {
namespace {

net::HttpResponse response(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(ServiceRequestBuilder, UrlHeadersAndTimeOut) {
  // Both trailing slashes of the base must go, or the path would follow a stray slash.
  auto r = service_request("https://api.example.com//", "k1", "GET", "/v1/me");
  EXPECT_EQ(r.url, "https://api.example.com/v1/me");
  EXPECT_EQ(r.method, "GET");
  // The headers are checked by position, so the order of the add_header calls in service_request
  // is part of what this pins.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name, "Authorization");
  EXPECT_EQ(r.headers[0].value, "Bearer k1");
  EXPECT_TRUE(r.headers[0].sensitive);
  EXPECT_EQ(r.headers[1].value, "2026-11-10");
  EXPECT_EQ(r.headers[2].value, "omvi/0.1.9");
  EXPECT_EQ(r.timeout, std::chrono::seconds(15));
}

TEST(ReadSessionResponse, SessionsAndErrors) {
  // The unknown member "extra" must not get in the way, and the absent status stays an empty
  // string.
  auto ok = read_session_response(response(
      201, R"({"id":"s1","stream_url":"wss://x/s","client_secret":"cs","expires_at":1700000000,"extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "s1");
  EXPECT_EQ(ok->client_secret, "cs");
  EXPECT_EQ(ok->expires_at, 1700000000);
  EXPECT_EQ(ok->status, "");
  EXPECT_FALSE(ok->end_reason);

  // A null client_secret reads as absent, and a negative expires_at is accepted, since only its
  // type and upper bound are checked.
  auto ended = read_session_response(response(
      200, R"({"id":"s1","stream_url":"u","client_secret":null,"expires_at":-5,"status":"ended","end_reason":"x"})"));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->client_secret);
  EXPECT_EQ(ended->end_reason, "x");

  const auto shape = client_error("bad_response", "unexpected session shape");
  const auto unreadable = client_error("bad_response", "unreadable response");
  // In the fourth case expires_at is 2^64 - 1, which doesn't fit the signed field. The repeated
  // "k" sits in a member that is otherwise ignored, yet it still fails because the reader checks
  // nested objects too. The last case is a valid session followed by a second value, which counts
  // as trailing text and so is unreadable rather than misshapen.
  struct Case {
    const char* body;
    ApiError expected;
  } failures[] = {
      {R"({"id":"s1","stream_url":"u"})", shape},
      {R"({"id":"s1","stream_url":"u","expires_at":"1"})", shape},
      {R"({"id":"s1","stream_url":"u","expires_at":1.5})", shape},
      {R"({"id":"s1","stream_url":"u","expires_at":18446744073709551615})", shape},
      {R"({"id":1,"stream_url":"u","expires_at":1})", shape},
      {R"({"id":"s1","stream_url":"u","expires_at":1,"client_secret":5})", shape},
      {R"({"id":"s1","stream_url":"u","expires_at":1,"status":null})", shape},
      {R"({"id":"s1","id":"s2","stream_url":"u","expires_at":1})", shape},
      {R"({"id":"s1","stream_url":"u","expires_at":1,"extra":{"k":1,"k":2}})", shape},
      {R"([])", shape},
      {"not json", unreadable},
      {"", unreadable},
      {R"({"id":"s1","stream_url":"u","expires_at":1} {})", unreadable},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.body);
    auto r = read_session_response(response(200, c.body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(ReadSessionResponse, ErrorStatusReadsTheBodyAndTheRequestIdHeader) {
  auto from_header = read_session_response(response(429, R"({"error":{"code":"rate_limited"}})", {{"request-id", "h1"}}));
  EXPECT_EQ(from_header.error(), (ApiError{"api_error", "rate_limited", "", "h1"}));
  auto from_body = read_session_response(
      response(500, R"({"code":"internal","request_id":"b1"})", {{"request-id", "h1"}}));
  EXPECT_EQ(from_body.error().request_id, "b1");
  // The body names no id and the header holds a control character, so the error ends up with none.
  auto invisible = read_session_response(response(500, "{}", {{"request-id", "h\x01"}}));
  EXPECT_FALSE(invisible.error().request_id);
  EXPECT_EQ(read_session_response(response(502, "<html>")).error().code, "bad_response");
  // An error body the strict reader refuses is not read for its fields.
  EXPECT_EQ(read_session_response(response(429, R"({"code":"rate_limited","code":"internal"})")).error(),
            client_error("bad_response", "unreadable response"));
}

TEST(ReadSessionResponse, NestingDeeperThanTheServiceLimitIsUnreadable) {
  // The outer object is one level, so depth - 1 arrays go inside it: for 16 that is 15 brackets
  // each way, the deepest text still accepted, and 17 tips it over.
  auto nested = [](std::size_t depth) {
    return R"({"id":"s1","stream_url":"u","expires_at":1,"extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_session_response(response(200, nested(kServiceJsonMaxDepth))));
  EXPECT_EQ(read_session_response(response(200, nested(kServiceJsonMaxDepth + 1))).error(),
            client_error("bad_response", "unreadable response"));
}

// The codes matter beyond the wording: create_session retries on "network" and gives up at once on
// "key_invalid".
TEST(ServiceRequestTest, CredentialFailuresAsUserErrors) {
  EXPECT_EQ(credential_api_error(account::CredentialError::signed_out), client_error("key_invalid", "not signed in"));
  EXPECT_EQ(credential_api_error(account::CredentialError::unavailable),
            client_error("network", "couldn't refresh the access token"));
}

}  // namespace
}  // namespace omvi::translation
