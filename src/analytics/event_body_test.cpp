/*
 * Checks the exact bytes of event bodies and the limits of the page filter. Bodies are compared as
 * whole strings, so key order and spacing count as well as values. The filter tests sit on both
 * sides of each length limit: 64 bytes pass, 65 do not.
 */
#include "analytics/event_body.h"

#include <gtest/gtest.h>

#include <string>

namespace omvi::analytics {
namespace {

// The "$" keys alone; "arch" is written out in each expectation because "Zed" sorts between them.
const std::string kFixed = R"("$app_version":"0.1.9","$lib":"omvi-desktop","$lib_version":"0.1.9","$os":"Linux")";

TEST(AnalyticsBody, KeysInByteOrderAndFixedPropertiesReplaceTheCallers) {
  // Caller keys out of order (byte order: '$' 0x24 < 'Z' 0x5a < 'a' 0x61), a
  // nested object, and "arch" and "$os", which the fixed values replace.
  const core::Json props = {{"zeta", 1}, {"Zed", true}, {"arch", "arm64"}, {"$os", "Windows"}, {"b", {{"y", 1}, {"x", 2}}}};
  EXPECT_EQ(event_body("phc_key", "app_opened", "id-1", props),
            R"({"api_key":"phc_key","distinct_id":"id-1","event":"app_opened","properties":{)" + kFixed +
                R"(,"Zed":true,"arch":"x86_64","b":{"x":2,"y":1},"zeta":1}})");
}

TEST(AnalyticsBody, PropertiesThatAreNotAnObjectGiveOnlyTheFixedOnes) {
  // Null, an array, a text and a number: none is an error, they count as no properties.
  for (const core::Json& props : {core::Json(nullptr), core::Json::array({1}), core::Json("text"), core::Json(3)})
    EXPECT_EQ(event_body("k", "e", "d", props),
              R"({"api_key":"k","distinct_id":"d","event":"e","properties":{)" + kFixed + R"(,"arch":"x86_64"}})")
        << props.dump();
}

TEST(TrackEventFilter, NameRules) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"onboarding_step", true}, {"a", true},        {"A1_b2", true},        {std::string(64, 'x'), true},
      {"", false},                {"1abc", false},    {"_abc", false},        {"on-boarding", false},
      {"on boarding", false},     {std::string(65, 'x'), false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_page_event_name(c.name), c.valid) << c.name;
}

TEST(TrackEventFilter, KeepsScalarsAndShortTextsFirstSixteenByKey) {
  core::Json props = core::Json::object();
  // Inserted from k19 down to k00, so the expected k00 to k15 can come only from sorting. The zero
  // padding makes byte order equal numeric order.
  for (int i = 19; i >= 0; --i) props["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = i;
  core::Json kept = page_event_properties(&props);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.begin().key(), "k00");
  EXPECT_EQ((--kept.end()).key(), "k15");

  // "edge" is exactly at the limit and "long" one byte over it; null, list and object are dropped
  // whatever their size.
  const core::Json mixed = {{"long", std::string(65, 'a')}, {"edge", std::string(64, 'a')}, {"none", nullptr},
                            {"list", {1}},                  {"obj", {{"a", 1}}},          {"flag", false},
                            {"ratio", 0.5}};
  const core::Json want = {{"edge", std::string(64, 'a')}, {"flag", false}, {"ratio", 0.5}};
  EXPECT_EQ(page_event_properties(&mixed), want);
  // Dropped entries do not take places among the sixteen.
  core::Json crowded = core::Json::object();
  // The ten nulls sort before the "b" keys, so counting them would leave 6 entries instead of 16.
  for (int i = 0; i < 10; ++i) crowded["a" + std::to_string(i)] = nullptr;
  for (int i = 0; i < 20; ++i) crowded["b" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "v";
  EXPECT_EQ(page_event_properties(&crowded).size(), 16u);

  EXPECT_EQ(page_event_properties(nullptr), core::Json::object());
  const core::Json null_value(nullptr);
  EXPECT_EQ(page_event_properties(&null_value), core::Json::object());
}

}  // namespace
}  // namespace omvi::analytics
