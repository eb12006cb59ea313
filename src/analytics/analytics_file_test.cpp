/*
 * Tests the settings text in both directions. A table pairs each input with the exact record
 * expected or with none, and the writer is checked first against a literal string and then by
 * feeding its output back to the reader.
 */
#include "analytics/analytics_file.h"

#include <gtest/gtest.h>

namespace omvi::analytics {
namespace {

struct ReadCase {
  const char* name;
  const char* text;
  // None when the text must be refused as a whole.
  std::optional<Saved> want;
};

TEST(AnalyticsFile, ReadsStrictly) {
  // A {} inside an expected Saved is an empty optional, the same as std::nullopt. The duplicate
  // extra key case shows that repetition is refused even for a member that would otherwise be
  // skipped.
  const ReadCase cases[] = {
      {"only install_id", R"({"install_id":"a"})", Saved{"a", true, std::nullopt, std::nullopt}},
      {"all keys", R"({"install_id":"a","enabled":false,"version":"0.1.8","joined":"u1"})",
       Saved{"a", false, "0.1.8", "u1"}},
      {"nulls mean none", R"({"install_id":"a","version":null,"joined":null})", Saved{"a", true, {}, {}}},
      {"extra key skipped", R"({"other":[1,2],"install_id":"a"})", Saved{"a", true, {}, {}}},
      {"white space around", " \n{\"install_id\":\"a\"}\n\t ", Saved{"a", true, {}, {}}},
      {"duplicate enabled", R"({"install_id":"a","enabled":true,"enabled":false})", std::nullopt},
      {"duplicate extra key", R"({"install_id":"a","x":1,"x":2})", std::nullopt},
      {"no install_id", R"({"enabled":true})", std::nullopt},
      {"install_id not text", R"({"install_id":5})", std::nullopt},
      {"enabled not boolean", R"({"install_id":"a","enabled":"yes"})", std::nullopt},
      {"version a number", R"({"install_id":"a","version":1})", std::nullopt},
      {"joined an object", R"({"install_id":"a","joined":{}})", std::nullopt},
      {"trailing text", R"({"install_id":"a"}x)", std::nullopt},
      {"second object", R"({"install_id":"a"}{})", std::nullopt},
      {"not an object", R"(["install_id"])", std::nullopt},
      {"malformed", R"({"install_id":"a")", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_saved(c.text), c.want) << c.name;
}

TEST(AnalyticsFile, WritesCompactInOrderAndReadsBack) {
  const Saved with_nulls{"0f8fad5b-d9cb-469f-a165-70867728950e", true, "0.1.9", std::nullopt};
  EXPECT_EQ(write_saved(with_nulls),
            R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","enabled":true,"version":"0.1.9","joined":null})");
  // The second record covers what the first does not: disabled, no version, and quotes in `joined`
  // that the writer must escape for the text to parse again.
  for (const Saved& s : {with_nulls, Saved{"x", false, std::nullopt, "user \"q\""}})
    EXPECT_EQ(read_saved(write_saved(s)), s);
}

}  // namespace
}  // namespace omvi::analytics
