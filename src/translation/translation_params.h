// What a live run hands to its translation link: the service, the languages,
// the cleaned context and glossary, and the source of access tokens.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/credential.h"

namespace omvi::translation {

struct GlossaryEntry {
  std::string source;
  std::optional<std::string> target;

  bool operator==(const GlossaryEntry&) const = default;
};

struct TranslationParams {
  std::string base_url;  // of the translation service (translation_base_url)
  std::string target_language;
  std::vector<GlossaryEntry> glossary;
  std::optional<std::string> context;
  std::optional<std::string> source_language;  // none: the service detects it
  std::shared_ptr<account::Credential> credential;
  bool test = false;
  // Tests and tools only: the first occurrence of `first` in a session's
  // stream URL is replaced by `second`. A live run leaves it absent.
  std::optional<std::pair<std::string, std::string>> stream_url_substitution;
};

// A deep copy: the texts and the glossary are duplicated, the credential is
// shared. Any thread.
TranslationParams clone_translation_params(const TranslationParams& params);

}  // namespace omvi::translation
