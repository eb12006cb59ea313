/*
 * Turns the textual parts of an accelerator into the numbers X uses. keysym_of handles the regular
 * families first (letters, digits, numpad digits, function keys) by offset arithmetic and looks up
 * the remaining names in a fixed table. x_modifiers translates the modifier bits one by one. Both
 * are stateless, so the order of calls does not matter.
 */
#include "platform/gtk/x11_keys.h"

#include <X11/keysym.h>

#include <string>
#include <utility>

#include "desktop/accelerator.h"

namespace omvi::platform::gtk {

KeySym keysym_of(std::string_view code) {
  // X numbers the letter keysyms consecutively, so "KeyT" gives XK_a + 19, which is XK_t. The
  // unshifted letter is used; Shift travels in the modifier mask instead.
  if (code.size() == 4 && code.substr(0, 3) == "Key") return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.substr(0, 5) == "Digit") return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.substr(0, 6) == "Numpad" && code[6] >= '0' && code[6] <= '9')
    return XK_KP_0 + (code[6] - '0');
  // The digit test keeps names that merely start with F away from std::stoi, which throws when no
  // number follows. "F12" gives n = 12 and XK_F1 + 11, which is XK_F12.
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
    const int n = std::stoi(std::string(code.substr(1)));
    return XK_F1 + (n - 1);
  }
  static const std::pair<std::string_view, KeySym> kNamed[] = {
      {"Space", XK_space}, {"Enter", XK_Return}, {"Tab", XK_Tab}, {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert}, {"Home", XK_Home},
      {"End", XK_End}, {"PageUp", XK_Page_Up}, {"PageDown", XK_Page_Down}, {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right}, {"Minus", XK_minus},
      {"Equal", XK_equal}, {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe},
      {"Backquote", XK_grave}, {"Comma", XK_comma}, {"Period", XK_period}, {"Slash", XK_slash},
      {"PrintScreen", XK_Print}, {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause},
      {"NumpadAdd", XK_KP_Add}, {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide}, {"NumpadDecimal", XK_KP_Decimal}, {"NumpadEnter", XK_KP_Enter},
      {"AudioVolumeUp", 0x1008FF13}, {"AudioVolumeDown", 0x1008FF11}, {"AudioVolumeMute", 0x1008FF12},
      {"MediaPlayPause", 0x1008FF14}, {"MediaStop", 0x1008FF15}, {"MediaTrackNext", 0x1008FF17},
      {"MediaTrackPrevious", 0x1008FF16},
  };
  // Names match exactly, case included.
  for (const auto& [name, sym] : kNamed)
    if (name == code) return sym;
  return NoSymbol;
}

unsigned x_modifiers(uint8_t mods) {
  unsigned m = 0;
  if (mods & desktop::kModShift) m |= ShiftMask;
  if (mods & desktop::kModControl) m |= ControlMask;
  if (mods & desktop::kModAlt) m |= Mod1Mask;
  if (mods & desktop::kModSuper) m |= Mod4Mask;
  return m;
}

}  // namespace omvi::platform::gtk
