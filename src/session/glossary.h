// The two hints a user may give a translating run, a context (one line about
// the topic) and a glossary (terms with the translation wanted for each), as
// the pages send them and as the run passes them to the service.
//
// Reading: the glossary is a JSON array whose entries are objects
// {"source": text, "target": text or null} or arrays [source] and
// [source, target]. Cleaning: invisible and control characters become spaces,
// runs of white space one space, and each text is cut to a byte limit on a
// character boundary. Preparation: repeated sources (compared in Unicode
// lower case) are dropped, and context and glossary together stay within one
// byte budget.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "translation/translation_params.h"

namespace omvi::session {

using translation::GlossaryEntry;

inline constexpr std::size_t kContextMaxBytes = 768;
inline constexpr std::size_t kGlossaryTextMaxBytes = 120;
inline constexpr std::size_t kGlossaryMaxEntries = 24;
inline constexpr std::size_t kHintsBudgetBytes = 2048;

// Reads the "glossary" value of a command's options. The error text names the
// entry and the problem ("glossary[2]: missing field `source`"); the caller
// puts the command's argument wording in front of it. A key given twice never
// reaches this reader: the page's arguments are parsed strictly and such a
// payload is refused whole. Any thread.
Result<std::vector<GlossaryEntry>, std::string> read_glossary(const core::Json& value);

// Control characters, bidirectional marks and U+FFFD become spaces; runs of
// Unicode white space become one ASCII space, none at either end. Bytes that
// are not UTF-8 count as U+FFFD. Any thread.
std::string clean_text(std::string_view text);

// At most `max_bytes` bytes, cut at a character boundary; when a cut was
// needed, trailing white space of the cut text is removed too. Any thread.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

struct RunHints {
  std::optional<std::string> context;
  std::vector<GlossaryEntry> glossary;

  bool operator==(const RunHints&) const = default;
};

// The context and glossary a live run sends: cleaned, cut to their limits and
// within the budget. Never fails: what does not fit is dropped. Any thread.
RunHints prepare_hints(const std::optional<std::string>& context, const std::vector<GlossaryEntry>& glossary);

}  // namespace omvi::session
