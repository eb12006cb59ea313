/*
 * Turns shortcut text into modifier bits plus one canonical key code, and such a value back into
 * text. The parser cuts the text at each "+", trims the part and looks it up first as a modifier,
 * then as a key, so a part counts as a key only when it is no modifier name. Aliases and letter
 * case disappear in these lookups, which is why two spellings of one shortcut compare equal. The
 * lookup tables are constant and no other state is shared between calls.
 */
#include "desktop/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace omvi::desktop {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte may have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Expects a name already in lower case. Returning 0 for "no modifier" works because each real
// modifier is a nonzero bit. "commandorcontrol" and its variants give Control, while "command"
// alone gives Super.
int modifier_of(const std::string& name) {
  static const std::array<std::pair<std::string_view, int>, 16> kNames{{
      {"control", kModControl}, {"ctrl", kModControl}, {"commandorcontrol", kModControl},
      {"cmdorctrl", kModControl}, {"commandorctrl", kModControl}, {"cmdorcontrol", kModControl},
      {"shift", kModShift}, {"alt", kModAlt}, {"option", kModAlt}, {"altgr", kModAlt},
      {"super", kModSuper}, {"meta", kModSuper}, {"command", kModSuper}, {"cmd", kModSuper},
      {"win", kModSuper}, {"windows", kModSuper},
  }};
  for (const auto& [n, m] : kNames)
    if (n == name) return m;
  return 0;
}

// Named keys with their canonical code; aliases map to the same code.
struct KeyName {
  std::string_view name;  // lower case
  std::string_view code;
};
// Names here must be lower case, since the search compares them with a lowered token. "+" cannot
// be listed as a key because the parser splits on it; the numeric pad's plus is written
// "numpadadd".
constexpr KeyName kKeys[] = {
    {"space", "Space"}, {"enter", "Enter"}, {"return", "Enter"}, {"tab", "Tab"},
    {"escape", "Escape"}, {"esc", "Escape"}, {"backspace", "Backspace"}, {"delete", "Delete"},
    {"insert", "Insert"}, {"home", "Home"}, {"end", "End"}, {"pageup", "PageUp"},
    {"pagedown", "PageDown"}, {"arrowup", "ArrowUp"}, {"up", "ArrowUp"}, {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"}, {"arrowleft", "ArrowLeft"}, {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"}, {"right", "ArrowRight"}, {"minus", "Minus"}, {"equal", "Equal"},
    {"bracketleft", "BracketLeft"}, {"bracketright", "BracketRight"}, {"backslash", "Backslash"},
    {"semicolon", "Semicolon"}, {"quote", "Quote"}, {"backquote", "Backquote"}, {"comma", "Comma"},
    {"period", "Period"}, {"slash", "Slash"}, {"printscreen", "PrintScreen"},
    {"scrolllock", "ScrollLock"}, {"pause", "Pause"}, {"numpadadd", "NumpadAdd"},
    {"numpadsubtract", "NumpadSubtract"}, {"numpadmultiply", "NumpadMultiply"},
    {"numpaddivide", "NumpadDivide"}, {"numpaddecimal", "NumpadDecimal"},
    {"numpadenter", "NumpadEnter"}, {"audiovolumeup", "AudioVolumeUp"},
    {"audiovolumedown", "AudioVolumeDown"}, {"audiovolumemute", "AudioVolumeMute"},
    {"mediaplaypause", "MediaPlayPause"}, {"mediastop", "MediaStop"},
    {"mediatracknext", "MediaTrackNext"}, {"mediatrackprevious", "MediaTrackPrevious"},
};

// Reads both short and canonical forms, so "t" and "KeyT" both give "KeyT", and "1" and "Digit1"
// both give "Digit1". An empty result means the key is unknown.
std::string key_code_of(const std::string& token) {
  const std::string l = lower(token);
  if (l.size() == 1 && std::isalpha(static_cast<unsigned char>(l[0])))
    return std::string("Key") + static_cast<char>(std::toupper(l[0]));
  if (l.size() == 1 && std::isdigit(static_cast<unsigned char>(l[0]))) return "Digit" + l;
  if (l.size() == 4 && l.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(l[3])))
    return std::string("Key") + static_cast<char>(std::toupper(l[3]));
  if (l.size() == 6 && l.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[5])))
    return "Digit" + l.substr(5);
  if (l.size() == 7 && l.rfind("numpad", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[6])))
    return "Numpad" + l.substr(6);
  // At most two digits reach std::stoi, so it can neither overflow nor fail. A lone "f" was
  // already taken as a letter above.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' &&
      std::all_of(l.begin() + 1, l.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(l.substr(1));
    // Building the code from the number drops a leading zero: "f05" gives "F5". "f0" and "f25" are
    // refused.
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  for (const auto& k : kKeys)
    if (k.name == l) return std::string(k.code);
  return {};
}

}  // namespace

// The order typed is not kept, as modifiers are only bits. Text made from a parsed value parses
// back to an equal value.
std::string Accelerator::to_string() const {
  std::string out;
  if (modifiers & kModControl) out += "Control+";
  if (modifiers & kModAlt) out += "Alt+";
  if (modifiers & kModShift) out += "Shift+";
  if (modifiers & kModSuper) out += "Super+";
  return out + code;
}

Result<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator acc;
  size_t start = 0;
  bool have_key = false;
  // The "<=" allows one more pass when the text ends in "+". In "Control+" the plus is at 7, start
  // becomes 8, which equals the size, and the empty last part is refused. Empty text is refused
  // the same way.
  while (start <= text.size()) {
    const size_t plus = text.find('+', start);
    const std::string token = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (token.empty()) return unexpected(std::string("empty part in shortcut \"") + std::string(text) + "\"");
    if (const int m = modifier_of(lower(token)); m != 0) {
      if (have_key) return unexpected("a modifier after the key in \"" + std::string(text) + "\"");
      // Repeating a modifier sets the same bit again, so "Ctrl+Control+T" is accepted.
      acc.modifiers |= static_cast<uint8_t>(m);
    } else {
      if (have_key) return unexpected("more than one key in \"" + std::string(text) + "\"");
      acc.code = key_code_of(token);
      if (acc.code.empty()) return unexpected("unknown key \"" + token + "\"");
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached when each part was a modifier, as in "Control+Shift".
  if (!have_key) return unexpected("no key in \"" + std::string(text) + "\"");
  return acc;
}

}  // namespace omvi::desktop
