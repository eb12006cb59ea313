/*
 * Runs the JSON readers, the writer and the key converters over small texts and one very large
 * object. Several checks go through parse_json and parse_sorted_json alike, because both must give
 * the same verdict.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace omvi::core {
namespace {

TEST(Json, StrictReaderRejectsWhatItShould) {
  struct Case {
    const char* name;
    std::string text;
    JsonReadOptions options;
    bool ok;
    const char* error_part;
  };
  JsonReadOptions dupes_ok;
  dupes_ok.reject_duplicate_keys = false;
  JsonReadOptions trailing_ok;
  trailing_ok.allow_trailing_text = true;
  JsonReadOptions shallow;
  shallow.max_depth = 3;
  const Case cases[] = {
      {"plain object", R"({"a":1,"b":[true,null,"x"]})", {}, true, ""},
      {"surrounding whitespace", " \n{\"a\":1}\n\t ", {}, true, ""},
      {"duplicate key", R"({"a":1,"a":2})", {}, false, "duplicate key \"a\""},
      {"nested duplicate key", R"({"a":{"b":1,"c":2,"b":3}})", {}, false, "duplicate key \"b\""},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", {}, true, ""},
      {"duplicates allowed", R"({"a":1,"a":2})", dupes_ok, true, ""},
      {"trailing text", R"({"a":1} x)", {}, false, "parse error"},
      {"second document", R"({"a":1}{"b":2})", {}, false, "parse error"},
      {"trailing text allowed", R"({"a":1} x)", trailing_ok, true, ""},
      {"truncated", R"({"a":)", {}, false, "parse error"},
      {"empty", "", {}, false, "parse error"},
      {"depth at the limit", "[[[1]]]", shallow, true, ""},
      {"too deep", "[[[[1]]]]", shallow, false, "nesting deeper than 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, c.options);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // r.error() is read only when r really failed; a wrong verdict is already reported above.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.name << ": " << r.error().message;
    }
    // The sorted-key reader is the same reader: same verdict, same value, same error.
    auto sorted = parse_sorted_json(c.text, c.options);
    // ASSERT, because the branches below take the value or error of sorted according to r.
    ASSERT_EQ(sorted.has_value(), r.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(*sorted, nlohmann::json(*r)) << c.name;
    } else {
      EXPECT_EQ(sorted.error().message, r.error().message) << c.name;
    }
  }
}

// Only what is open at once counts: with a limit of 2, [[],[],[[]]] fails on the last element's
// inner array, not on the number of siblings.
TEST(Json, DepthCountsArraysAndObjectsAlike) {
  JsonReadOptions two;
  two.max_depth = 2;
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"[]", true}, {R"({"a":[1]})", true}, {R"([{"a":1}])", true},
      {R"([{"a":[]}])", false}, {R"({"a":{"b":{}}})", false}, {"[[],[],[[]]]", false},
  };
  for (auto [text, ok] : cases) {
    EXPECT_EQ(parse_json(text, two).has_value(), ok) << text;
    EXPECT_EQ(parse_sorted_json(text, two).has_value(), ok) << text;
  }
  // A text far deeper than any limit is refused, not read at length.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The default limit is 64, so the parse ends at the 65th of 100,000 opening brackets.
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nesting deeper than 64");
}

// In the second text the new a turns the number 1 into an open object, so d must land in the
// replaced slot, not in a fresh member at the end.
TEST(Json, DuplicateKeysAllowedKeepTheLast) {
  JsonReadOptions o;
  o.reject_duplicate_keys = false;
  EXPECT_EQ((*parse_json(R"({"a":1,"a":2})", o))["a"], 2);
  // In the place of the first, in both document kinds.
  EXPECT_EQ(dump_json(*parse_json(R"({"a":1,"b":{"c":[]},"a":{"d":2},"b":3})", o)), R"({"a":{"d":2},"b":3})");
  EXPECT_EQ(parse_sorted_json(R"({"b":1,"a":2,"b":3})", o)->dump(), R"({"a":2,"b":3})");
}

TEST(Json, AnObjectOfManyMembersReadsInOrderAndItsLastMemberMayStillRepeatTheFirst) {
  // 200,000 members (about 2.5 MB): the member checks must not scan the
  // object, or this takes minutes.
  constexpr int kMembers = 200'000;
  std::string text = "{";
  // Each member ends with a comma, so either tail below completes the text.
  for (int i = 0; i < kMembers; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // This m0 lies in a nested object with its own key set, so it is no duplicate.
  const std::string ok = text + "\"last\":{\"m0\":0}}";
  // Here m0 repeats the first member at the top level, 200,000 keys later.
  const std::string repeated = text + "\"m0\":0}";

  auto ordered = parse_json(ok);
  ASSERT_TRUE(ordered) << ordered.error().message;
  ASSERT_EQ(ordered->size(), std::size_t(kMembers) + 1);
  int expected = 0;
  for (const auto& [key, value] : ordered->items()) {
    // The final member, last, holds an object rather than its index.
    if (expected == kMembers) break;
    ASSERT_EQ(key, "m" + std::to_string(expected));
    ASSERT_EQ(value, expected);
    ++expected;
  }
  // Sorted keys put m10 before m2, so the order loop would not fit here.
  EXPECT_TRUE(parse_sorted_json(ok));
  auto refused = parse_json(repeated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().duplicate_key, "m0");
  EXPECT_EQ(parse_sorted_json(repeated).error().duplicate_key, "m0");
}

TEST(Json, ARepeatedKeyIsNamedForCallersThatWordTheirOwnError) {
  auto nested = parse_json(R"({"panes":[{"x":1,"y":2,"x":3}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().duplicate_key, "x");
  // A syntax fault leaves duplicate_key empty, which is how a caller tells the two apart.
  auto syntax = parse_json(R"({"x":)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().duplicate_key, "");
}

TEST(Json, ReadsValuesFaithfullyAndWritesInInsertionOrder) {
  auto r = parse_json(R"({"z":-1,"big":18446744073709551615,"f":0.5,"s":"\u00e9\n","a":[{"k":{}}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["z"].get<int>(), -1);
  // 2^64 - 1, the largest unsigned value: it would not fit a signed integer and would lose digits
  // as a double.
  EXPECT_EQ((*r)["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ((*r)["f"].get<double>(), 0.5);
  // The escaped letter arrives as its two UTF-8 bytes.
  EXPECT_EQ((*r)["s"].get<std::string>(), "\xc3\xa9\n");
  EXPECT_TRUE((*r)["a"][0]["k"].is_object());
  // Round trip keeps the key order of the input.
  EXPECT_EQ(dump_json(*r), R"({"z":-1,"big":18446744073709551615,"f":0.5,"s":"é\n","a":[{"k":{}}]})");

  Json out;
  // Sorted order would be detail, state, type, so the expected text shows that insertion order is
  // kept.
  out["type"] = "status";
  out["state"] = "live";
  out["detail"] = nullptr;
  EXPECT_EQ(dump_json(out), R"({"type":"status","state":"live","detail":null})");
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
  // 0xff occurs in no valid UTF-8; the three bytes expected in its place encode U+FFFD.
  Json j = {{"name", std::string("bad \xff byte")}};
  std::string text;
  EXPECT_NO_THROW(text = dump_json(j));
  EXPECT_EQ(text, "{\"name\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(Json, KeyCaseConversion) {
  const std::pair<const char*, const char*> cases[] = {
      {"yourLang", "your_lang"}, {"speakForMe", "speak_for_me"}, {"runId", "run_id"},
      {"voicesVolume", "voices_volume"}, {"kind", "kind"}, {"", ""},
  };
  for (auto [camel, snake] : cases) {
    EXPECT_EQ(camel_to_snake(camel), snake);
    EXPECT_EQ(snake_to_camel(snake), camel);
  }
  EXPECT_EQ(snake_to_camel("next_sequence"), "nextSequence");
  EXPECT_EQ(snake_to_camel("_private"), "_private");
}

}  // namespace
}  // namespace omvi::core
