// Reading, cleaning and bounding the context and glossary of a run.
#include "session/glossary.h"

#include <gtest/gtest.h>

namespace omvi::session {
namespace {

using Entries = std::vector<GlossaryEntry>;
using std::nullopt;

GlossaryEntry entry(std::string source, std::optional<std::string> target = nullopt) {
  return GlossaryEntry{std::move(source), std::move(target)};
}

// A typing error in a case is reported here, and the null value returned avoids reading an empty
// result.
core::Json parse(const char* text) {
  auto j = core::parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : core::Json();
}

TEST(GlossaryReadTest, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    const char* json;
    Entries entries;
    // Null means that reading must succeed; entries are compared only then.
    const char* error = nullptr;
  };
  // The first case mixes both forms in one list and includes an unknown key. The error cases pin
  // the full text, with the zero-based index of the failing entry: in the one with three elements
  // the first entry is fine, so the text names glossary[1].
  const Case cases[] = {
      {R"([["Omvi"], ["Ulmar", null], ["AEC", "echo canceller"], {"source": "Kube"},
           {"source": "Pod", "target": "Kapsel", "note": "ignored"}])",
       {entry("Omvi"), entry("Ulmar"), entry("AEC", "echo canceller"), entry("Kube"), entry("Pod", "Kapsel")}},
      {R"([{"source": "a", "target": null}])", {entry("a")}},
      {R"([])", {}},
      {R"([[]])", {}, "glossary[0]: invalid length 0, expected struct GlossaryEntry with 2 elements"},
      {R"([["a"], ["a", "b", "c"]])", {}, "glossary[1]: invalid length 3, expected struct GlossaryEntry with 2 elements"},
      {R"([{"target": "x"}])", {}, "glossary[0]: missing field `source`"},
      {R"(["a"])", {}, "glossary[0]: invalid type: string \"a\", expected struct GlossaryEntry"},
      {R"([null])", {}, "glossary[0]: invalid type: null, expected struct GlossaryEntry"},
      {R"([3])", {}, "glossary[0]: invalid type: integer `3`, expected struct GlossaryEntry"},
      {R"([true])", {}, "glossary[0]: invalid type: boolean `true`, expected struct GlossaryEntry"},
      {R"([[1]])", {}, "glossary[0]: `source`: invalid type: integer `1`, expected a string"},
      {R"([{"source": null}])", {}, "glossary[0]: `source`: invalid type: null, expected a string"},
      {R"([["a", 2]])", {}, "glossary[0]: `target`: invalid type: integer `2`, expected a string or null"},
      {R"([{"source": "a", "target": ["b"]}])", {}, "glossary[0]: `target`: invalid type: sequence, expected a string or null"},
      {R"({"source": "a"})", {}, "glossary: invalid type: map, expected a sequence"},
      {R"(null)", {}, "glossary: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto read = read_glossary(parse(c.json));
    if (c.error) {
      // ASSERT, because error() below is only meaningful on a failed result; a mismatch ends the
      // whole test.
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, c.entries) << c.json;
    }
  }
}

TEST(CleanTextTest, ControlsAndMarksBecomeSpacesAndWhiteSpaceFolds) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split because a \x escape swallows every hex digit after it: "\x7Fc" would
  // be one escape, not a delete and a "c". The zero byte is added as a std::string of length one,
  // since a plain literal would end there. In the case that is not UTF-8, both bad bytes become
  // U+FFFD and fold into one space.
  const Case cases[] = {
      {"marks and no-break spaces", "A\u200Fb\u00A0\u00A0c", "A b c"},
      {"line breaks, tabs, ends", "\n\t  Hello \r\n world\t\n", "Hello world"},
      {"only white space", " \n\t\r \u3000", ""},
      {"empty", "", ""},
      {"line separator", "one\u2028two", "one two"},
      {"paragraph separator and bidi override", "a\u2029\u202Eb", "a b"},
      {"bidi isolates", "\u2066x\u2069y\u2067", "x y"},
      {"Arabic letter mark", "a\u061Cb", "a b"},
      {"C1 control and delete", "a\u0085b\x7F" "c\u009Fd", "a b c d"},
      {"other C0 controls", std::string("a\x01") + "b" + std::string(1, '\0') + "c", "a b c"},
      {"replacement character", "a\uFFFDb", "a b"},
      {"bytes that are not UTF-8", "a\xFF\xFE" "b", "a b"},
      {"zero-width joiner and space stay", "a\u200Db\u200Bc", "a\u200Db\u200Bc"},
      {"ideographic and em spaces", "\u65E5\u3000\u672C\u2003x", "\u65E5 \u672C x"},
      {"emoji kept", " \U0001F600  \U0001F44D\u200D ", "\U0001F600 \U0001F44D\u200D"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.name;
}

TEST(TruncateUtf8Test, CutsOnACharacterBoundaryAndTrimsTheCut) {
  struct Case {
    const char* name;
    std::string in;
    // Counted in bytes, not characters.
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"no cut keeps trailing space", "ab ", 5, "ab "},
      {"plain cut", "abcdef", 4, "abcd"},
      {"cut to nothing", "abc", 0, ""},
      {"inside a two-byte character", "ab\u00E9", 3, "ab"},
      {"inside a three-byte character", "ab\u20AC", 4, "ab"},
      {"after a three-byte character", "ab\u20ACd", 5, "ab\u20AC"},
      {"inside a four-byte character at each byte", "a\U0001F600", 2, "a"},
      {"inside a four-byte character, last byte", "a\U0001F600", 4, "a"},
      {"space before the cut is removed", "abc def", 4, "abc"},
      {"several spaces before the cut", "ab   \u20AC", 6, "ab"},
      {"no-break space before the cut", "ab\u00A0cd", 4, "ab"},
      {"ideographic space before a cut character", "ab\u3000\u20AC", 6, "ab"},
      {"zero-width space is not white space", "ab\u200Bcd", 5, "ab\u200B"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(c.in, c.n), c.out) << c.name;
}

// One byte per letter, so n is also what the text costs in the budget.
std::string letters(std::size_t n, char c = 'a') { return std::string(n, c); }

// A source and target of 120 bytes each: a cost of 240.
GlossaryEntry full_entry(char c) { return entry(letters(120, c), letters(120, c)); }

TEST(GlossaryPrepareTest, LimitsBudgetAndDuplicates) {
  struct Case {
    const char* name;
    std::optional<std::string> context;
    Entries glossary;
    RunHints expected;
  };
  // Eight entries of 240 bytes (1920) leave 128 of the 2048.
  Entries eight;
  // The bound is exclusive: letters a to h, eight different sources, so none is dropped as a
  // repeat.
  for (char c = 'a'; c < 'i'; ++c) eight.push_back(full_entry(c));
  Entries eight_and_128 = eight;
  // Costs exactly the 128 bytes that are left, which shows that an entry equal to the remaining
  // budget still fits. With one byte of context only 127 are left and it is dropped.
  eight_and_128.push_back(entry(letters(64, 'z'), letters(64, 'y')));
  Entries thirty;
  // Short on purpose: the first 24 cost 134 bytes together, so only the limit on the number of
  // entries can drop the rest.
  for (int i = 0; i < 30; ++i) thirty.push_back(entry("term" + std::to_string(i)));
  Entries first_24(thirty.begin(), thirty.begin() + 24);
  // A context cut to 768 leaves 1280: five full entries (1200) fit, a sixth does not.
  Entries after_long_context;
  // Six full entries, a to f. The first five use 1200 of the 1280 bytes and leave 80, so f is
  // skipped.
  for (char c = 'a'; c < 'g'; ++c) after_long_context.push_back(full_entry(c));
  // Costs 80 and uses up the budget exactly, although it comes after a skipped entry.
  after_long_context.push_back(entry(letters(40, 'x'), letters(40, 'x')));
  // Repeats the source of the skipped f entry and must not appear either.
  after_long_context.push_back(entry(letters(120, 'f')));
  // Expected are the first five full entries, then the x entry that follows the skipped one.
  Entries kept_after_long_context(after_long_context.begin(), after_long_context.begin() + 5);
  kept_after_long_context.push_back(entry(letters(40, 'x'), letters(40, 'x')));
  // 767 letters, a space, then a three-byte character across byte 768.
  const std::string context_cut_in_char = letters(766) + " \u20AC tail";

  // In the duplicates case the later "KUBERNETES  " has a target of its own, yet the first entry
  // wins whole and nothing is merged. In the last case the source is 119 letters plus a three-byte
  // character, 122 bytes in all; the cut at 120 would split that character, so 119 bytes remain,
  // while the plain target keeps the full 120.
  const Case cases[] = {
      {"no context and no glossary", nullopt, {}, {nullopt, {}}},
      {"context of white space only gives the glossary the whole budget", "\n\t  \r\n", eight_and_128,
       {nullopt, eight_and_128}},
      {"one byte of context and the last entry no longer fits", "x", eight_and_128, {"x", eight}},
      {"long context is cut to 768 and leaves 1280", letters(1000), after_long_context,
       {letters(768), kept_after_long_context}},
      {"context cut before a split character and the space before it", context_cut_in_char, {},
       {letters(766), {}}},
      {"context is cleaned", "  Quarterly\tsales\u2028call ", {}, {"Quarterly sales call", {}}},
      {"case and white space duplicates keep the first",
       nullopt,
       {entry("Kubernetes", "K8s"), entry("kubernetes"), entry("KUBERNETES  ", "x"), entry("\u00C9cole"),
        entry("\u00E9COLE")},
       {nullopt, {entry("Kubernetes", "K8s"), entry("\u00C9cole")}}},
      {"thirty distinct entries keep the first 24", nullopt, thirty, {nullopt, first_24}},
      {"a skipped entry stays seen, a later shorter one fits",
       letters(2000, 'c'),
       // 768 of context leave 1280 and five full entries 80: the 120 of the h
       // entry do not fit, its upper-case twin (60) would but is a repeat.
       {full_entry('a'), full_entry('b'), full_entry('d'), full_entry('e'), full_entry('g'),
        entry(letters(60, 'h'), letters(60, 'h')), entry(letters(60, 'H')), entry(letters(30, 'i'))},
       {letters(768, 'c'),
        {full_entry('a'), full_entry('b'), full_entry('d'), full_entry('e'), full_entry('g'),
         entry(letters(30, 'i'))}}},
      {"blank source dropped, blank target none", nullopt,
       {entry("   ", "x"), entry("\u00A0\n"), entry("term", "\n"), entry("other", "  ok  ")},
       {nullopt, {entry("term"), entry("other", "ok")}}},
      {"source and target cut to 120 bytes", nullopt, {entry(letters(119) + "\u20AC", letters(200, 'b'))},
       {nullopt, {entry(letters(119), letters(120, 'b'))}}},
  };
  for (const auto& c : cases) {
    const auto got = prepare_hints(c.context, c.glossary);
    EXPECT_EQ(got.context, c.expected.context) << c.name;
    // A wrong number of entries ends the test here, before the lists are compared one by one.
    ASSERT_EQ(got.glossary.size(), c.expected.glossary.size()) << c.name;
    EXPECT_EQ(got.glossary, c.expected.glossary) << c.name;
  }
}

}  // namespace
}  // namespace omvi::session
