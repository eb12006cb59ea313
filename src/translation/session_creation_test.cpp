/*
 * Tests the parts of session creation that need no network: the key format, the parsing of
 * retry-after values, the JSON body and the copying of parameters.
 */
#include "translation/session_creation.h"

#include <gtest/gtest.h>

#include <set>

#include "account/key_credential.h"

namespace omvi::translation {
namespace {

TEST(CreateSession, IdempotencyKeyFormat) {
  // A set drops duplicates, so its size equals the 200 rounds only if no key came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = idempotency_key();
    ASSERT_EQ(key.size(), 37u) << key;
    EXPECT_EQ(key.rfind("omvi-", 0), 0u);
    for (char c : key.substr(5)) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << key;
    }
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u) << "keys are not repeated";
}

TEST(CreateSession, RetryAfterValues) {
  using std::chrono::seconds;
  // The two long numbers lie on either side of the overflow check: 18446744073709551615 is the
  // largest 64-bit value and is capped to 30, while the row of nines doesn't fit and falls back to
  // 6. "0" is raised to 1, but "-5" is no plain number and also gives 6.
  struct Case {
    std::optional<std::string_view> header;
    seconds expected;
  } cases[] = {
      {"7", seconds(7)},     {"0", seconds(1)},          {"120", seconds(30)},        {"+5", seconds(5)},
      {" 12\t", seconds(12)}, {"-5", seconds(6)},         {"5s", seconds(6)},          {"", seconds(6)},
      {"  ", seconds(6)},    {"+", seconds(6)},          {"-", seconds(6)},           {std::nullopt, seconds(6)},
      {"5\x80", seconds(6)}, {"99999999999999999999999", seconds(6)}, {"18446744073709551615", seconds(30)},
      {"1 2", seconds(6)},   {"++3", seconds(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? std::string(*c.header) : "(absent)");
    EXPECT_EQ(retry_after(c.header), c.expected);
  }
}

TEST(CreateSession, RequestBody) {
  TranslationParams params;
  params.target_language = "de";
  EXPECT_EQ(core::dump_json(session_request_body(params)), R"({"target_language":"de"})");

  params.source_language = "en";
  params.test = true;
  params.context = "A talk on \"rivers\"";
  params.glossary = {{"Omvi", std::nullopt}, {"river", "Fluss"}};
  // Compared as text, so the order in which session_request_body adds its members is checked too.
  EXPECT_EQ(core::dump_json(session_request_body(params)),
            R"({"target_language":"de","source_language":"en","test":true,"context":"A talk on \"rivers\"",)"
            R"("glossary":[{"source":"Omvi"},{"source":"river","target":"Fluss"}]})");
  EXPECT_EQ(core::dump_json(serialize_glossary({})), "[]");

  params.test = false;
  params.glossary.clear();
  EXPECT_EQ(core::dump_json(session_request_body(params)),
            R"({"target_language":"de","source_language":"en","context":"A talk on \"rivers\""})")
      << "test false and an empty glossary leave their keys out";
}

TEST(CreateSession, CloneSharesOnlyTheCredential) {
  TranslationParams params;
  params.target_language = "fr";
  params.glossary = {{"a", "b"}};
  params.credential = std::make_shared<account::KeyCredential>("k");
  auto copy = clone_translation_params(params);
  // The originals change after the copy, so glossary or language storage shared between the two
  // would show up in `copy`.
  params.glossary[0].target = "c";
  params.target_language = "es";
  EXPECT_EQ(copy.glossary[0].target, "b");
  EXPECT_EQ(copy.target_language, "fr");
  EXPECT_EQ(copy.credential, params.credential);
  // Two owners, `params` and `copy`: the clone holds the same credential object, not a new one.
  EXPECT_EQ(params.credential.use_count(), 2);
}

}  // namespace
}  // namespace omvi::translation
