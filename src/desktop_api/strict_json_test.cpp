/*
 * Checks that a key may recur in separate objects but not within one, and that malformed text
 * gives an error.
 */
#include "desktop_api/strict_json.h"

#include <gtest/gtest.h>

namespace omvi::desktop {
namespace {

TEST(StrictJsonTest, RepeatedKeysAreRefusedAtAnyDepth) {
  // The key "a" occurs four times here, each time in a different object.
  EXPECT_TRUE(parse_strict_json(R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":2}]})"));
  auto top = parse_strict_json(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "duplicate field `a`");
  auto nested = parse_strict_json(R"({"panes":[{"x":1,"x":2}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `x`");
}

TEST(StrictJsonTest, SyntaxErrorsAreReported) {
  EXPECT_FALSE(parse_strict_json("{"));
  // Empty text is a syntax error, not a null value.
  EXPECT_FALSE(parse_strict_json(""));
}

}  // namespace
}  // namespace omvi::desktop
