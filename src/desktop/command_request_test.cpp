/*
 * Checks that a responder delivers one answer, whether it is answered repeatedly, dropped or raced
 * by threads, and that argument text is read strictly with the expected error wording.
 */
#include "desktop/command_request.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace omvi::desktop {
namespace {

// Records answers in order of delivery. The callback holds `this`, so an Answers must outlive the
// responder using it.
struct Answers {
  std::vector<std::pair<bool, desktop::Json>> got;
  Responder::Deliver deliver() {
    return [this](bool ok, desktop::Json v) { got.emplace_back(ok, std::move(v)); };
  }
};

TEST(ResponderTest, FirstAnswerWinsAndLaterOnesAreDropped) {
  Answers a;
  {
    // The inner scope destroys the responder before the count below, so an extra answer from its
    // destructor would be noticed.
    Responder r("glass", a.deliver());
    EXPECT_TRUE(r.resolve(nullptr));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_FALSE(r.resolve(1));
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(a.got[0].first);
  EXPECT_TRUE(a.got[0].second.is_null());
}

TEST(ResponderTest, DroppedUnansweredRejectsOnce) {
  Answers a;
  { Responder r("stop_session", a.deliver()); }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, "command stop_session ended without an answer");
}

TEST(ResponderTest, RacingThreadsAnswerExactlyOnce) {
  // Thread timing varies, so many rounds give the four calls more chances to overlap.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> delivered{0};
    auto r = std::make_shared<Responder>("x", [&](bool, desktop::Json) { ++delivered; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([r, i] { i % 2 ? r->resolve(i) : r->reject(i); });
    for (auto& t : threads) t.join();
    // Gives up the test's own reference before counting, so the destructor's attempt to answer is
    // covered too.
    r.reset();
    EXPECT_EQ(delivered.load(), 1);
  }
}

TEST(CommandArgsTest, ReadsStrictlyAndWordsErrorsForThePage) {
  struct Case {
    std::string text;
    const char* error;  // null: accepted; "*": any syntax error
  };
  // The outer object counts as one level: 31 arrays inside it reach the limit of 32 and pass,
  // while 32 arrays make 33 and are refused. The first row shows that a key may repeat in
  // different objects.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":2}]})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"panes":[{"x":1,"x":2}]})", "duplicate field `x`"},
      {"[1,2]", "expected an object of arguments"},
      {"{", "*"},
      {"", "*"},
      {R"({"a":1} {})", "*"},
      {R"({"a":)" + std::string(kPageJsonMaxDepth - 1, '[') + std::string(kPageJsonMaxDepth - 1, ']') + "}", nullptr},
      {R"({"a":)" + std::string(kPageJsonMaxDepth, '[') + std::string(kPageJsonMaxDepth, ']') + "}",
       "nesting deeper than 32"},
  };
  for (const auto& c : cases) {
    auto r = parse_command_args(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      if (std::string(c.error) == "*") {
        // Syntax errors are matched loosely, since their full text comes from the JSON reader.
        EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace omvi::desktop
