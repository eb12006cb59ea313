// The options of start_session as the page sends them (camelCase keys).
// Keys not listed are ignored; a missing required key or a value of the
// wrong JSON type rejects the whole record with a text that names the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "session/glossary.h"

namespace omvi::session {

struct StartOptions {
  std::string kind;  // "call", "media", "me" or "file"; compared exactly
  std::optional<std::string> run_id;
  std::string your_lang;
  std::string their_lang;  // or "auto"
  bool speak_for_me = false;  // read, not used by the run
  std::optional<std::string> mic_device;
  std::optional<std::string> file;
  std::optional<std::string> translation_url;
  bool test_mode = false;
  std::optional<std::string> target_name;
  std::optional<std::uint8_t> voices_volume;
  std::optional<std::string> context;
  std::vector<GlossaryEntry> glossary;

  bool operator==(const StartOptions&) const = default;
};

inline constexpr std::uint8_t kFullVolume = 100;

// The error says what is wrong ("missing field `speakForMe`"); the caller
// puts the command's argument wording in front of it. Any thread.
Result<StartOptions, std::string> read_start_options(const core::Json& value);

// The voices volume a run starts with: min(voicesVolume, 100), 100 when
// absent.
std::uint8_t initial_voices_volume(const StartOptions& options);

}  // namespace omvi::session
