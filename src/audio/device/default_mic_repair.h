// Putting the default microphone back after "Speak for me" left a virtual
// microphone as the system default. The file "talk-default-input" (in the data
// directory, else the system's temporary directory) names the source that is
// to be the default instead. At every start the repair consumes the file and,
// only when the current default microphone is a known virtual microphone,
// makes that source the default again (one set_default_source covers every
// role). It never reports anything: whatever fails, the start goes on.
// Nothing of Omvi writes the file yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device/audio_system.h"

namespace omvi::audio::device {

inline constexpr std::string_view kTalkDefaultInputFile = "talk-default-input";

// A device name names a table entry when it is the entry, or the entry
// directly followed by " (" and anything ("CABLE Output (VB-Audio)"). Exact
// bytes: case-sensitive, nothing trimmed. Any thread.
bool device_name_matches(std::string_view device_name, std::string_view table_name);

// "Omvi Mic", "BlackHole 2ch", "BlackHole 16ch" or "CABLE Output", by the rule
// above. Any thread.
bool is_virtual_microphone(std::string_view name);

// `text` without the characters of Unicode's White_Space property at either
// end (UTF-8). Any thread.
std::string trim_unicode_white_space(std::string_view text);

// The directory of "talk-default-input": `data_dir`, else the system's
// temporary directory.
std::filesystem::path talk_default_input_dir(const std::optional<std::filesystem::path>& data_dir);

// Start-up thread (never the main one); blocking, each server call bounded by
// the AudioSystem's time-outs. Creates `dir` when missing.
void repair_default_microphone(AudioSystem& audio, const std::filesystem::path& dir);

}  // namespace omvi::audio::device
