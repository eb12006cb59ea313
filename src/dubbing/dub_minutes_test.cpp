// The dubbing minutes read from the raw "dub_minutes" value of the account
// answer: object and array forms, defaults, and every shape that reads as none.
#include "dubbing/dub_minutes.h"

#include <gtest/gtest.h>

namespace omvi::dubbing {
namespace {

// One row of the table: the text to parse and the result expected from it.
struct Case {
  const char* name;
  const char* json;  // the "dub_minutes" value; "" for none
  std::optional<DubMinutes> want;
};

class DubMinutesTest : public ::testing::TestWithParam<Case> {};

TEST_P(DubMinutesTest, ReadsTheValueOrGivesNone) {
  const auto& c = GetParam();
  translation::Me me;
  // Tests the first character, so empty text is not parsed and me keeps its default value.
  if (*c.json) {
    auto v = core::parse_json(c.json);
    // Stops the case here if the row's own JSON is malformed, before the result is dereferenced.
    ASSERT_TRUE(v) << c.json;
    me.dub_minutes = *v;
  }
  EXPECT_EQ(deserialize_dub_minutes(me), c.want) << c.json;
}

// Shortens the rows; it converts to an empty optional in Case::want.
constexpr auto none = std::nullopt;

// Negative numbers are accepted as they stand, since no range is checked. 9007199254740993 is 2^53
// + 1, which a double cannot hold; it lies halfway between two doubles and rounds to the even one,
// 9007199254740992. The lambda makes each row's name part of the test name, so names must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DubMinutesTest,
    ::testing::Values(
        Case{"absent", "", none},
        Case{"null", "null", none},
        Case{"empty_object", "{}", DubMinutes{}},
        Case{"full_object_with_extra_member", R"({"included":60,"used":12.5,"left":47.5,"note":[1,{"x":2}]})",
             DubMinutes{60.0, 12.5, 47.5}},
        Case{"unlimited", R"({"included":null,"left":null,"used":3})", DubMinutes{std::nullopt, 3.0, std::nullopt}},
        Case{"used_null", R"({"used":null})", none},
        Case{"used_text", R"({"used":"3"})", none},
        Case{"left_text", R"({"left":"2"})", none},
        Case{"included_bool", R"({"included":true})", none},
        Case{"included_object", R"({"included":{}})", none},
        Case{"array_two", "[60,12]", DubMinutes{60.0, 12.0, std::nullopt}},
        Case{"array_one", "[60]", DubMinutes{60.0, 0.0, std::nullopt}},
        Case{"array_empty", "[]", DubMinutes{}},
        Case{"array_three_with_nulls", "[null,1,null]", DubMinutes{std::nullopt, 1.0, std::nullopt}},
        Case{"array_four", "[1,2,3,4]", none},
        Case{"array_used_null", "[1,null]", none},
        Case{"number", "5", none},
        Case{"text", R"("60")", none},
        Case{"boolean", "false", none},
        Case{"negative", R"({"left":-2})", DubMinutes{std::nullopt, 0.0, -2.0}},
        Case{"beyond_2_53", R"({"used":9007199254740993})", DubMinutes{std::nullopt, 9007199254740992.0, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first case has minutes used and is still unlimited, because used plays no part; either of
// the other two fields alone is enough to make dubbing counted.
TEST(DubMinutesUnlimited, OnlyWhenNeitherIncludedNorLeftIsStated) {
  EXPECT_TRUE((DubMinutes{std::nullopt, 3.0, std::nullopt}).unlimited());
  EXPECT_FALSE((DubMinutes{60.0, 0.0, std::nullopt}).unlimited());
  EXPECT_FALSE((DubMinutes{std::nullopt, 0.0, 1.0}).unlimited());
}

}  // namespace
}  // namespace omvi::dubbing
