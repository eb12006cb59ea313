// Whether a known virtual audio cable is installed for "Speak for me": a
// playback side and a recording side of the same cable. The first known pair
// present wins; "ours" marks Omvi's own pair (the first row, by name).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/device/audio_system.h"

namespace omvi::audio::capture {

struct TalkDevice {
  bool found = false;
  std::optional<std::string> name;  // the recording side's full name
  bool ours = false;
  bool operator==(const TalkDevice&) const = default;
};

// The pair among these names (in the server's order), by the table and the
// " (" rule of device_name_matches. Any thread.
TalkDevice find_talk_device(const std::vector<std::string>& playback_names,
                            const std::vector<std::string>& recording_names);

// Playback names: the descriptions of the sinks that can be heard; recording
// names: the microphone list (list_mics). A failed listing finds nothing.
// Blocking; never the main thread.
TalkDevice talk_device(audio::device::AudioSystem* system);

// {"found": ..., "name": ... or null, "ours": ...}
nlohmann::ordered_json talk_device_json(const TalkDevice& device);

}  // namespace omvi::audio::capture
