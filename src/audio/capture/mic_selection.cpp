/*
 * Picks and opens a microphone by display name, and lists the names a user can choose from.
 * `open_microphone` builds an ordered list of names (preferred, default, then the remaining
 * devices), finds a source for each in turn, and returns the first that still passes when read
 * again from the server. The result also carries a shared memory of the default input, whose
 * destructor hands it back to the device layer. Listing uses the same filters but opens nothing.
 */
#include "audio/capture/mic_selection.h"

#include <algorithm>

namespace omvi::audio::capture {
namespace {

using audio::device::AudioSystem;
using audio::device::SourceInfo;

// Changes A to Z alone, whatever the locale, so the bytes of a UTF-8 name outside ASCII stay as
// they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The capture endpoints: sources that are not monitors, still linked, and not
// on a port the server knows to be unplugged.
bool is_input_device(const SourceInfo& s) {
  if (s.is_monitor() || !s.running) return false;
  // A source that reports no active port passes.
  if (s.active_port && !s.active_port->available) return false;
  return true;
}

// The input devices in server order; `server_down` tells a failed enumeration
// because the server is gone or hangs from one it merely refused.
std::vector<SourceInfo> input_devices(AudioSystem& system, bool* server_down = nullptr) {
  std::vector<SourceInfo> out;
  auto all = system.sources();
  if (!all) {
    // Written on failure alone, so the caller must set it to false beforehand.
    if (server_down)
      *server_down = all.error().kind == audio::device::DeviceErrorKind::unavailable ||
                     all.error().kind == audio::device::DeviceErrorKind::timed_out;
    return out;
  }
  for (auto& s : *all)
    if (is_input_device(s)) out.push_back(std::move(s));
  return out;
}

// Not filtered: the server's default may be a monitor or unplugged, so the caller has to check it
// before use.
std::optional<SourceInfo> default_source(AudioSystem& system) {
  auto server = system.server_info();
  if (!server || server->default_source_name.empty()) return std::nullopt;
  auto source = system.source_by_name(server->default_source_name);
  if (!source) return std::nullopt;
  return std::move(*source);
}

std::optional<MicConfig> config_of(const SourceInfo& s) {
  // Accepts 1 to 255 channels and a nonzero rate; with anything else the device is skipped.
  if (s.num_channels == 0 || s.num_channels > 255 || s.sample_rate_hz == 0) return std::nullopt;
  MicConfig c;
  c.channels = static_cast<std::uint16_t>(s.num_channels);
  c.sample_rate = s.sample_rate_hz;
  c.sample_format = InputSampleFormat::F32;
  return c;
}

}  // namespace

const char* sample_format_name(InputSampleFormat f) {
  // Indexed by the enum's value, so the order must match `InputSampleFormat`: F32 is 10 and picks
  // the eleventh name. A new format needs its name at the same position.
  static constexpr const char* kNames[] = {"I8",  "I16", "I24", "I32", "I64",   "U8",     "U16",   "U24",
                                           "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  return kNames[static_cast<int>(f)];
}

MicDefaultMemory::~MicDefaultMemory() {
  // Runs when the last holder of the shared memory lets go; without a remembered default there is
  // nothing to restore.
  if (system_ && remembered_) audio::device::restore_default_input(*system_, *remembered_);
}

std::string MicDevice::display_name() const {
  return source.description.empty() ? std::string("Unknown Microphone") : source.description;
}

// Ignoring case, matches the id "null", a monitor's name anywhere in the text, or the discard
// phrase at the very start: `rfind` from position 0 can match nowhere else. "Monitor of Speakers"
// is ignored.
bool is_ignored_input_device(const std::optional<std::string>& id, const std::string& name) {
  if (id && lower_ascii(*id) == "null") return true;
  const std::string lower = lower_ascii(name);
  return lower.find(".monitor") != std::string::npos || lower.find("monitor of ") != std::string::npos ||
         lower.rfind("discard all samples", 0) == 0;
}

Result<MicDevice, CaptureError> open_microphone(const std::shared_ptr<AudioSystem>& system,
                                                const std::optional<std::string>& preferred,
                                                const std::vector<std::string>& excluded) {
  if (!system) return unexpected(CaptureError(CaptureErrorKind::NoInputDevice));
  // 1. The input devices, once. A server that is gone or does not answer has
  // no devices and no default: stop here rather than wait on it again.
  bool server_down = false;
  const std::vector<SourceInfo> devices = input_devices(*system, &server_down);
  // A list that was merely refused does not stop here: `devices` is empty, but the preferred and
  // default names still get their chance below.
  if (server_down) return unexpected(CaptureError(CaptureErrorKind::NoInputDevice));
  // Remember the default so that a headset's profile switch can be undone later.
  std::optional<audio::device::AudioDeviceInfo> remembered;
  if (auto info = audio::device::default_input_device_info(*system)) remembered = *info;
  // 2. The default.
  const std::optional<SourceInfo> def = default_source(*system);
  const std::optional<std::string> def_name =
      def ? std::optional<std::string>(def->description) : std::nullopt;
  const std::optional<std::string> def_id = def ? std::optional<std::string>(def->name) : std::nullopt;

  // 3. Candidates: preferred, default, every device.
  std::vector<std::string> candidates;
  // Keeps the first place of a repeated name, so a preferred microphone that is also the default
  // is tried once. Just the name is checked here; the id follows once a source is found.
  auto offer = [&](const std::string& name) {
    if (name.empty() || is_ignored_input_device(std::nullopt, name)) return;
    if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) return;
    candidates.push_back(name);
  };
  if (preferred) offer(*preferred);
  if (def_name) offer(*def_name);
  for (const auto& d : devices) offer(d.description);

  // 4. Try them in order.
  for (const auto& candidate : candidates) {
    // Exclusion goes by display name and beats preference: an excluded preferred microphone is
    // passed over too.
    if (std::find(excluded.begin(), excluded.end(), candidate) != excluded.end()) continue;
    const bool is_default = def_name && *def_name == candidate;
    std::optional<SourceInfo> taken;
    for (const auto& d : devices) {
      if (d.description == candidate) {
        taken = d;
        break;
      }
    }
    // The default was read after the list, so its description may have changed in between. Its id
    // still finds the listed entry.
    if (!taken && is_default && def_id) {
      for (const auto& d : devices) {
        if (d.name == *def_id) {
          taken = d;
          break;
        }
      }
    }
    // Lists again, for a device that arrived after the first enumeration.
    if (!taken) {
      for (auto& d : input_devices(*system)) {
        if (d.description == candidate) {
          taken = std::move(d);
          break;
        }
      }
    }
    // Last resort for the default: ask the server directly, even if the lists lack it. The checks
    // below still apply.
    if (!taken && is_default) taken = default_source(*system);
    if (!taken) continue;

    // Check the device as it is now.
    auto fresh = system->source_by_name(taken->name);
    // The device went away since it was listed; go on to the next candidate.
    if (!fresh) continue;
    if (is_ignored_input_device(fresh->name, fresh->description) || !is_input_device(*fresh)) continue;
    auto config = config_of(*fresh);
    if (!config) continue;
    // Moving `remembered` inside the loop is fine because the function returns here.
    return MicDevice{system, std::move(*fresh), *config,
                     std::make_shared<MicDefaultMemory>(system, std::move(remembered))};
  }
  // 5. Nothing usable.
  if (def || !devices.empty()) return unexpected(CaptureError(CaptureErrorKind::MicOpenFailed));
  return unexpected(CaptureError(CaptureErrorKind::NoInputDevice));
}

// A null system and a failed enumeration both give an empty list. Names are not merged, so two
// devices with the same description appear twice.
std::vector<std::string> list_mics(AudioSystem* system) {
  std::vector<std::string> names;
  if (!system) return names;
  for (const auto& d : input_devices(*system)) {
    std::string name = d.description.empty() ? std::string("Unknown Microphone") : d.description;
    if (is_ignored_input_device(d.name, name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

nlohmann::json list_mics_json(AudioSystem* system) { return nlohmann::json(list_mics(system)); }

}  // namespace omvi::audio::capture
