/*
 * Feeds hand-built HTTP answers straight to read_me_response, so neither a connection nor a
 * credential is needed. The answer helper wraps a status and a body, and me_body supplies a
 * well-formed body that many cases extend by one detail. Failures are compared as whole ApiError
 * values, which fixes kind, code, message and the absent request id together.
 */
#include "translation/account_usage.h"

#include <gtest/gtest.h>

namespace omvi::translation {
namespace {

net::HttpResponse answer(int status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Both fragments are bare members without outer braces, so a case can leave one out or replace it
// and still assemble an object by hand.
constexpr const char* kPeriod = R"("period":{"start":1700000000,"end":1702592000})";
constexpr const char* kMinutes = R"("minutes":{"included":600,"used":12.5,"left":587.5})";

// `extra` lands just before the closing brace and must bring its own leading comma; an empty one
// gives the smallest body that is accepted.
std::string me_body(const std::string& extra) {
  return std::string("{\"plan\":\"pro\",") + kPeriod + "," + kMinutes + extra + "}";
}

TEST(FetchMe, AnswerShapes) {
  // One error stands for every rejected shape, so a missing key, a wrong type and a repeated key
  // can't be told apart by the caller.
  const ApiError misshaped = client_error("bad_response", "unexpected /v1/me shape");
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"plain", me_body(""), true},
      {"null live session, no dub minutes", me_body(R"(,"live_session":null)"), true},
      {"unknown keys ignored", me_body(R"(,"new_field":[1,2])"), true},
      {"integer minutes", R"({"plan":"free","period":{"start":-5,"end":0},"minutes":{"included":0,"used":0,"left":0}})",
       true},
      {"no minutes", std::string("{\"plan\":\"pro\",") + kPeriod + "}", false},
      {"left as text",
       std::string("{\"plan\":\"pro\",") + kPeriod + R"(,"minutes":{"included":1,"used":0,"left":"1"}})", false},
      {"fractional period", R"({"plan":"p","period":{"start":1.5,"end":2},"minutes":{"included":1,"used":0,"left":1}})",
       false},
      {"period beyond 64 bits",
       R"({"plan":"p","period":{"start":9223372036854775808,"end":2},"minutes":{"included":1,"used":0,"left":1}})",
       false},
      {"plan not text", R"({"plan":1,"period":{"start":1,"end":2},"minutes":{"included":1,"used":0,"left":1}})", false},
      {"live session a number", me_body(R"(,"live_session":5)"), false},
      {"repeated top-level key", me_body(R"(,"plan":"free")"), false},
      {"repeated nested key",
       std::string("{\"plan\":\"pro\",") + kPeriod + R"(,"minutes":{"included":1,"used":0,"left":1,"left":2}})", false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto me = read_me_response(answer(200, c.body));
    if (c.ok) {
      EXPECT_TRUE(me) << me.error().message;
    } else {
      // Must stop here on an unexpected success, because error() is read next.
      ASSERT_FALSE(me);
      EXPECT_EQ(me.error(), misshaped);
    }
  }
}

TEST(FetchMe, KeepsDubMinutesRawAndReadsTheValues) {
  auto me = read_me_response(answer(200, me_body(R"(,"dub_minutes":{"used":3,"odd":[true]},"live_session":"ls_1")")));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->plan, "pro");
  EXPECT_EQ(me->period, (MePeriod{1700000000, 1702592000}));
  EXPECT_EQ(me->minutes, (MeMinutes{600, 12.5, 587.5}));
  // Compares parsed values, so key order and spacing don't matter, while the unknown member "odd"
  // has to survive.
  EXPECT_EQ(nlohmann::json(me->dub_minutes), nlohmann::json::parse(R"({"used":3,"odd":[true]})"));
  EXPECT_EQ(me->live_session, "ls_1");
  // An absent key has to read as JSON null, not as an empty object.
  EXPECT_TRUE(read_me_response(answer(200, me_body("")))->dub_minutes.is_null());
}

TEST(FetchMe, ErrorAnswers) {
  EXPECT_EQ(read_me_response(answer(200, "not json")).error(), client_error("bad_response", "unreadable response"));
  // The unreadable body decides the error here, not the status 500.
  EXPECT_EQ(read_me_response(answer(500, "<html>")).error(), client_error("bad_response", "unreadable response"));
  auto refused = read_me_response(answer(403, R"({"error":{"type":"permission_error","code":"forbidden"}})"));
  // The body names no message and no request id, and the answer helper sets no header to take an
  // id from, so the message stays empty and the id absent.
  EXPECT_EQ(refused.error(), (ApiError{"permission_error", "forbidden", "", std::nullopt}));
  // Error bodies go through the same strict reader.
  EXPECT_EQ(read_me_response(answer(429, R"({"code":"x","code":"rate_limited"})")).error(),
            client_error("bad_response", "unreadable response"));
}

}  // namespace
}  // namespace omvi::translation
