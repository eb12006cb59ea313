/*
 * Describes the server's default capture source and can make a remembered one the default again.
 * default_input_device_info looks up the default source, guesses its kind from the properties and
 * then from the description, and notes its card and active profile. restore_default_input takes
 * such a record later, moves the card's profile back, reads the default afresh and compares the
 * two records by Bluetooth address or normalised name before it sets the default source. The text
 * helpers underneath keep no state except one cached locale.
 */
#include "audio/device/audio_device_info.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace omvi::audio::device {
namespace {

// --- UTF-8 helpers. Invalid bytes decode as U+FFFD so that lower-casing never fails.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
  // as a lone 0x80. The caller must pass i < s.size(). Example: C3 89 has length 2, so cp starts
  // as 3 and becomes (3 << 6) | 9 = U+00C9.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    ++i;
    return false;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded again on
      // its own: C3 41 gives U+FFFD and then 'A'. Moving at least one byte on every path is what
      // ends the callers' loops.
      ++i;
      return false;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return true;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decode_utf8(s, i, cp)) return false;
  }
  return true;
}

// Created once on first use and kept for the life of the process. Passing this locale explicitly
// makes the result independent of the global one; without C.UTF-8 the plain C locale takes its
// place.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Each undecodable byte comes out as the three bytes of U+FFFD, so the result can be longer than
// the input. Byte offsets into the result must not be applied to the original text.
std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    decode_utf8(s, i, cp);
    encode_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // Leading.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t cp;
    decode_utf8(s, i, cp);
    if (!is_unicode_white_space(cp)) {
      begin = at;
      break;
    }
    // Text made only of white space leaves begin at s.size(), which makes the second loop do
    // nothing and the result empty.
    begin = i;
  }
  // Trailing: scan forward remembering the end of the last non-space.
  std::size_t last = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp;
    decode_utf8(s, i, cp);
    // i already stands behind the decoded character, so last is an end offset. For " a b " begin
    // is 1 and last goes from 2 to 4, which keeps the inner space and gives "a b".
    if (!is_unicode_white_space(cp)) last = i;
  }
  end = last;
  return std::string(s.substr(begin, end - begin));
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const char* device_kind_name(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::BuiltIn: return "BuiltIn";
    case DeviceKind::Usb: return "Usb";
    case DeviceKind::Bluetooth: return "Bluetooth";
    case DeviceKind::Display: return "Display";
    case DeviceKind::Pci: return "Pci";
    case DeviceKind::Virtual: return "Virtual";
    case DeviceKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

DeviceKind guess_device_kind(const Properties& props, std::string_view name) {
  const std::string bus = lower_ascii(property(props, "device.bus"));
  const std::string api = lower_ascii(property(props, "device.api"));
  const std::string cls = lower_ascii(property(props, "device.class"));
  const std::string form = lower_ascii(property(props, "device.form_factor"));
  const std::string profile = lower_ascii(property(props, "device.profile.name"));
  const std::string driver = lower_ascii(property(props, "alsa.driver_name"));
  const std::string bus_path = lower_ascii(property(props, "device.bus_path"));

  // What the server knows about the hardware comes first.
  if (api == "bluez" || bus == "bluetooth") return DeviceKind::Bluetooth;
  // Must run before the PCI test: a USB device behind a PCI controller can have a path like
  // "pci-0000:00:14.0-usb-0:2:1.0", which matches both.
  if (bus == "usb" || bus_path.rfind("usb-", 0) == 0 || contains(bus_path, "-usb-")) return DeviceKind::Usb;
  if (bus == "pci" || bus_path.rfind("pci-", 0) == 0) {
    // The profile is tested before the driver, since an snd_hda card with the profile
    // "hdmi-stereo" would otherwise count as BuiltIn.
    if (contains(profile, "hdmi") || contains(profile, "displayport")) return DeviceKind::Display;
    if (form == "internal" || contains(driver, "snd_hda") || contains(driver, "snd_sof")) return DeviceKind::BuiltIn;
    return DeviceKind::Pci;
  }
  if (cls == "abstract" || cls == "filter" || cls == "monitor") return DeviceKind::Virtual;

  // Then the friendly name.
  const std::string lower = lower_unicode(name);
  // The first match wins here too: a name with both "bluetooth" and "usb" is Bluetooth, and one
  // with both "usb" and "realtek" is Usb.
  if (contains(lower, "bluetooth") || contains(lower, "hands-free")) return DeviceKind::Bluetooth;
  if (contains(lower, "usb")) return DeviceKind::Usb;
  if (contains(lower, "hdmi") || contains(lower, "displayport")) return DeviceKind::Display;
  if (contains(lower, "realtek")) return DeviceKind::BuiltIn;
  if (contains(lower, "high definition")) return DeviceKind::BuiltIn;
  return DeviceKind::Other;
}

std::string normalize_device_name(std::string_view name) {
  const std::string lower = lower_unicode(name);
  struct Suffix {
    std::string_view text;
    std::size_t min_length;  // the name must be longer than this many bytes
  };
  static constexpr std::array<Suffix, 4> kSuffixes{{
      {" hands-free ag audio", 19},
      {" hands-free", 0},
      {" handsfree", 0},
      {" hands free", 0},
  }};
  for (const auto& suffix : kSuffixes) {
    // The suffix is cut from the lower-cased copy, whose byte length may differ from that of name.
    // The first match returns, so one suffix at most is removed; a name that is nothing but the
    // suffix becomes empty.
    if (lower.size() > suffix.min_length && ends_with(lower, suffix.text))
      return trim_unicode(std::string_view(lower).substr(0, lower.size() - suffix.text.size()));
  }
  return lower;
}

std::string bluetooth_address(std::string_view device_name) {
  if (device_name.rfind("bluez_", 0) != 0) return {};
  // The address follows the first '.', as six pairs of hex digits joined by '_' or ':'.
  std::size_t dot = device_name.find('.');
  // 17 characters are six pairs of digits and five separators. The length is checked before the
  // substr, so the loop can index all 17.
  if (dot == std::string_view::npos || device_name.size() < dot + 1 + 17) return {};
  std::string_view addr = device_name.substr(dot + 1, 17);
  std::string out;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = addr[i];
    // Separators stand at positions 2, 5, 8, 11 and 14. Both kinds are written as ':' and digits
    // in upper case, so addresses from differently styled names compare equal.
    if (i % 3 == 2) {
      if (c != '_' && c != ':') return {};
      out += ':';
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

bool is_other_profile_of_same_headset(const AudioDeviceInfo& remembered, const AudioDeviceInfo& current) {
  if (remembered.id.empty() || current.id == remembered.id) return false;
  // One Bluetooth side is enough, as the kind is a guess and may differ between two profiles.
  if (remembered.kind != DeviceKind::Bluetooth && current.kind != DeviceKind::Bluetooth) return false;
  const std::string a = bluetooth_address(remembered.id);
  if (!a.empty() && a == bluetooth_address(current.id)) return true;
  // Lets a match succeed when an id carries no address, by comparing the names without their
  // hands-free suffix.
  return normalize_device_name(remembered.name) == normalize_device_name(current.name);
}

Result<std::optional<AudioDeviceInfo>, AudioDeviceError> default_input_device_info(AudioSystem& system) {
  auto server = system.server_info();
  if (!server) return unexpected(AudioDeviceError{"Failed to query the sound server: " + server.error().message});
  if (server->default_source_name.empty()) return std::optional<AudioDeviceInfo>();
  auto source = system.source_by_name(server->default_source_name);
  if (!source) {
    // The source can vanish between the two queries; that counts as having no default, not as an
    // error.
    if (source.error().kind == DeviceErrorKind::not_found) return std::optional<AudioDeviceInfo>();
    return unexpected(AudioDeviceError{"Failed to get device name: " + source.error().message});
  }
  // Tested before the description, so a monitor without one gives an empty result instead of an
  // error.
  if (source->is_monitor()) return std::optional<AudioDeviceInfo>();
  if (source->description.empty()) return unexpected(AudioDeviceError{"Device name is null"});
  if (!valid_utf8(source->description)) return unexpected(AudioDeviceError{"Invalid device name encoding"});
  AudioDeviceInfo info;
  info.id = source->name;
  info.name = source->description;
  info.kind = guess_device_kind(source->properties, source->description);
  if (source->card_index != kInvalidIndex) {
    // A failed card query is not an error: the card fields stay empty, and restore_default_input
    // then skips its profile step.
    if (auto cards = system.cards()) {
      for (const auto& card : *cards) {
        if (card.index != source->card_index) continue;
        info.card_name = card.name;
        info.card_profile = card.active_profile;
      }
    }
  }
  return std::optional<AudioDeviceInfo>(std::move(info));
}

bool restore_default_input(AudioSystem& system, const AudioDeviceInfo& remembered) {
  if (remembered.id.empty()) return false;
  bool restored = false;
  // A headset whose card moved to another profile: move it back first, so that
  // the remembered source exists again.
  if (remembered.kind == DeviceKind::Bluetooth && !remembered.card_name.empty() && !remembered.card_profile.empty()) {
    if (auto cards = system.cards()) {
      for (const auto& card : *cards) {
        if (card.name != remembered.card_name || card.active_profile == remembered.card_profile) continue;
        restored = static_cast<bool>(system.set_card_profile(card.name, remembered.card_profile));
      }
    }
  }
  // Read only after the profile step, because changing the profile can change the default as well.
  // If the remembered source is the default again, the ids are equal and nothing more is set.
  auto current = default_input_device_info(system);
  if (!current || !*current || !is_other_profile_of_same_headset(remembered, **current)) return restored;
  if (!system.source_by_name(remembered.id)) return restored;
  // The call has to stay on the left of ||, or a restored profile would short-circuit it and the
  // default source would never be set. A failure here still returns true when the profile was
  // moved back.
  return static_cast<bool>(system.set_default_source(remembered.id)) || restored;
}

}  // namespace omvi::audio::device
