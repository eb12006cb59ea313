/*
 * Turns a JSON glossary into entries, and a raw context with such entries into hints of bounded
 * size. Reading checks only the shape and stops at the first bad entry; texts stay as given until
 * the hints are prepared. There each text is cleaned first and cut second, so the byte limits hold
 * for what is really sent. The context is charged to the budget first, and the entries share the
 * rest in their given order. No state outlives a call.
 */
#include "session/glossary.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <unordered_set>

namespace omvi::session {
namespace {

// These shapes end up in error texts that the tests compare word for word.
constexpr std::string_view kEntryShape = "struct GlossaryEntry";
constexpr std::string_view kEntryArrayShape = "struct GlossaryEntry with 2 elements";

std::string invalid_type(const core::Json& v, std::string_view expected) {
  return "invalid type: " + core::describe_json(v) + ", expected " + std::string(expected);
}

// Failure and absence are kept apart: null succeeds with an empty optional, while a number is an
// error.
Result<std::optional<std::string>, std::string> read_target(const core::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return unexpected("`target`: " + invalid_type(v, "a string or null"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<GlossaryEntry, std::string> read_entry(const core::Json& v) {
  GlossaryEntry entry;
  if (v.is_array()) {
    if (v.empty() || v.size() > 2) {
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kEntryArrayShape));
    }
    if (!v[0].is_string()) return unexpected("`source`: " + invalid_type(v[0], "a string"));
    entry.source = v[0].get<std::string>();
    if (v.size() == 2) {
      auto target = read_target(v[1]);
      if (!target) return unexpected(target.error());
      entry.target = std::move(*target);
    }
    return entry;
  }
  if (v.is_object()) {
    const auto source = v.find("source");
    if (source == v.end()) return unexpected(std::string("missing field `source`"));
    if (!source->is_string()) return unexpected("`source`: " + invalid_type(*source, "a string"));
    entry.source = source->get<std::string>();
    // A missing target means the same as null, and other keys are ignored.
    if (const auto target = v.find("target"); target != v.end()) {
      auto read = read_target(*target);
      if (!read) return unexpected(read.error());
      entry.target = std::move(*read);
    }
    return entry;
  }
  return unexpected(invalid_type(v, kEntryShape));
}

// Characters that clean_text turns into a space before white space is folded.
bool is_replaced(UChar32 c) {
  // U+200B to U+200D are deliberately not covered, so emoji joined by U+200D stay whole.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFFFD;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// The root locale makes the result independent of the machine's language settings. It serves only
// as a comparison key; the entry keeps its own spelling.
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

Result<std::vector<GlossaryEntry>, std::string> read_glossary(const core::Json& value) {
  if (!value.is_array()) return unexpected("glossary: " + invalid_type(value, "a sequence"));
  std::vector<GlossaryEntry> entries;
  entries.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto entry = read_entry(value[i]);
    if (!entry) return unexpected("glossary[" + std::to_string(i) + "]: " + entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past one character, or past ill-formed bytes with a negative c, so the loop always
    // advances.
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // not UTF-8
    if (is_replaced(c) || is_white_space(c)) {
      // A space is only noted here and written before the next kept character. That drops it at
      // both ends: nothing is noted while out is empty, and a last one is never written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int32_t>(cut);
  while (end > 0) {
    std::int32_t before = end;
    UChar32 c;
    U8_PREV(s, 0, before, c);
    // Ill-formed bytes end the trimming just as a visible character does.
    if (c < 0 || !is_white_space(c)) break;
    end = before;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

RunHints prepare_hints(const std::optional<std::string>& context, const std::vector<GlossaryEntry>& glossary) {
  RunHints hints;
  std::size_t budget = kHintsBudgetBytes;
  if (context) {
    auto cleaned = truncate_utf8(clean_text(*context), kContextMaxBytes);
    if (!cleaned.empty()) {
      // Cannot wrap, since at most 768 is taken from 2048.
      budget -= cleaned.size();
      hints.context = std::move(cleaned);
    }
  }
  std::unordered_set<std::string> seen;
  for (const auto& entry : glossary) {
    if (hints.glossary.size() >= kGlossaryMaxEntries) break;
    // Cut before the comparison, so sources that differ only beyond 120 bytes count as repeats.
    auto source = truncate_utf8(clean_text(entry.source), kGlossaryTextMaxBytes);
    if (source.empty()) continue;
    // A source stays seen even when the budget skips it below.
    if (!seen.insert(lower_case(source)).second) continue;
    std::optional<std::string> target;
    if (entry.target) {
      auto cleaned = truncate_utf8(clean_text(*entry.target), kGlossaryTextMaxBytes);
      if (!cleaned.empty()) target = std::move(cleaned);
    }
    const std::size_t cost = source.size() + (target ? target->size() : 0);
    // Goes on instead of stopping, because a later, shorter entry may still fit.
    if (cost > budget) continue;
    budget -= cost;
    hints.glossary.push_back(GlossaryEntry{std::move(source), std::move(target)});
  }
  return hints;
}

}  // namespace omvi::session
