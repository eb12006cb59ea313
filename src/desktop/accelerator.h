// A keyboard shortcut as the pages write it: modifier names and one key code
// joined by "+", such as "Control+Shift+KeyT". Key codes follow the web's
// KeyboardEvent.code names; modifier and key names are read case-insensitively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace omvi::desktop {

enum Modifier : uint8_t {
  kModShift = 1 << 0,
  kModControl = 1 << 1,
  kModAlt = 1 << 2,
  kModSuper = 1 << 3,
};

struct Accelerator {
  uint8_t modifiers = 0;  // Modifier bits
  std::string code;       // canonical key code: "KeyT", "Digit1", "F5", "Space", ...

  // Canonical text: modifiers in the order Control, Alt, Shift, Super, then the code.
  std::string to_string() const;
  bool operator==(const Accelerator&) const = default;
};

// Any thread. Errors name what could not be read.
Result<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace omvi::desktop
