/*
 * Looks for a virtual audio cable by matching the names of playback and recording devices against
 * a fixed table of pairs. talk_device collects the two name lists from the sound system,
 * find_talk_device searches them, and talk_device_json turns the result into JSON. A null system,
 * a failed sink listing or an empty microphone list gives the same default result as having no
 * cable.
 */
#include "audio/capture/talk_device.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "audio/capture/mic_selection.h"
#include "audio/capture/speaker_loopback.h"
#include "audio/device/default_mic_repair.h"

namespace omvi::audio::capture {
namespace {

struct KnownPair {
  std::string_view playback, recording;
  bool ours;
};
// Row order is priority. The columns follow the side on which a device is listed, so "CABLE Input"
// is the playback name and "CABLE Output" the recording one.
constexpr std::array<KnownPair, 4> kKnownPairs = {{
    {"Omvi Mic Feed", "Omvi Mic", true},
    {"BlackHole 2ch", "BlackHole 2ch", false},
    {"BlackHole 16ch", "BlackHole 16ch", false},
    {"CABLE Input", "CABLE Output", false},
}};

// The pointer leads into `names`, so it lasts only as long as that vector stays unchanged. Null
// means no match.
const std::string* first_match(const std::vector<std::string>& names, std::string_view table_name) {
  auto it = std::find_if(names.begin(), names.end(),
                         [&](const std::string& n) { return device::device_name_matches(n, table_name); });
  return it == names.end() ? nullptr : &*it;
}

}  // namespace

TalkDevice find_talk_device(const std::vector<std::string>& playback_names,
                            const std::vector<std::string>& recording_names) {
  for (const auto& pair : kKnownPairs) {
    // A pair with one side absent does not end the search; later rows still get their turn.
    if (!first_match(playback_names, pair.playback)) continue;
    if (const auto* recording = first_match(recording_names, pair.recording))
      return TalkDevice{true, *recording, pair.ours};
  }
  return {};
}

TalkDevice talk_device(audio::device::AudioSystem* system) {
  if (!system) return {};
  auto sinks = system->sinks();
  if (!sinks) return {};
  std::vector<std::string> playback;
  for (const auto& s : *sinks)
    if (sink_is_active(s)) playback.push_back(s.description);
  const std::vector<std::string> recording = list_mics(system);
  if (recording.empty()) return {};
  return find_talk_device(playback, recording);
}

nlohmann::ordered_json talk_device_json(const TalkDevice& device) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["found"] = device.found;
  out["name"] = device.name ? nlohmann::ordered_json(*device.name) : nlohmann::ordered_json(nullptr);
  out["ours"] = device.ours;
  return out;
}

}  // namespace omvi::audio::capture
