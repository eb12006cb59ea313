// Reading the options of set_speak_for_me in its object and array forms.
#include "session/speak_for_me.h"

#include <gtest/gtest.h>

namespace omvi::session {
namespace {

// Each row is parsed, read and compared either with a whole TalkStart or with the exact error
// text.
TEST(TalkStartTest, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    const char* json;
    std::optional<TalkStart> expected;
    // Left null in the rows that must succeed; the loop picks its branch by this pointer.
    const char* error = nullptr;
  };
  const TalkStart minimal{"en", "de", std::nullopt, std::nullopt, std::nullopt, {}};
  // Shared by an object row and an array row, which proves that both forms give equal records.
  // Their glossaries also mix entry forms: a one-element entry has no target, and the pair and the
  // source/target object read the same.
  const TalkStart full{"en", "auto", "USB Mic", "http://127.0.0.1:9", "a call", {{"Omvi", std::nullopt}, {"a", "b"}}};
  const Case cases[] = {
      {R"({"yourLang":"en","theirLang":"de"})", minimal},
      {R"({"yourLang":"en","theirLang":"de","micDevice":null,"translationUrl":null,"context":null,"extra":1})", minimal},
      {R"({"yourLang":"en","theirLang":"auto","micDevice":"USB Mic","translationUrl":"http://127.0.0.1:9",
           "context":"a call","glossary":[["Omvi"],{"source":"a","target":"b"}]})",
       full},
      {R"(["en","de",null,null])", minimal},
      {R"(["en","auto","USB Mic","http://127.0.0.1:9","a call",[["Omvi"],["a","b"]]])", full},
      {R"({"yourLang":"en"})", std::nullopt, "missing field `theirLang`"},
      {R"({"theirLang":"de"})", std::nullopt, "missing field `yourLang`"},
      {R"({"yourLang":"en","theirLang":7})", std::nullopt, "`theirLang`: invalid type: integer `7`, expected a string"},
      {R"({"yourLang":"en","theirLang":"de","micDevice":false})", std::nullopt,
       "`micDevice`: invalid type: boolean `false`, expected a string or null"},
      {R"({"yourLang":"en","theirLang":"de","glossary":[[]]})", std::nullopt,
       "glossary[0]: invalid length 0, expected struct GlossaryEntry with 2 elements"},
      {R"({"yourLang":"en","theirLang":"de","glossary":null})", std::nullopt,
       "glossary: invalid type: null, expected a sequence"},
      {R"(["en","de",null])", std::nullopt, "invalid length 3, expected struct TalkStart with 6 elements"},
      {R"(["en","de",null,null,null,[],"x"])", std::nullopt, "invalid length 7, expected struct TalkStart with 6 elements"},
      {R"([1,"de",null,null])", std::nullopt, "`yourLang`: invalid type: integer `1`, expected a string"},
      {R"("en")", std::nullopt, "invalid type: string \"en\", expected struct TalkStart"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct TalkStart"},
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_json(c.json);
    // A row that is not valid JSON is a mistake in the table. The assertion ends the test there,
    // before the empty result is dereferenced.
    ASSERT_TRUE(parsed) << c.json;
    const auto read = read_talk_start(*parsed);
    if (c.error) {
      ASSERT_FALSE(read) << c.json;
      // The error is a std::string, so this compares the text and not the pointers. A mismatch is
      // reported and the remaining rows still run.
      EXPECT_EQ(read.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      // Dereferencing expected relies on the table: a row without an error text has to supply a
      // record.
      EXPECT_EQ(*read, *c.expected) << c.json;
    }
  }
}

}  // namespace
}  // namespace omvi::session
