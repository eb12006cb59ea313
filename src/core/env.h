// Reading text settings from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace omvi::core {

// True for well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF). Any thread.
bool is_valid_utf8(std::string_view text);

// The variable's text exactly as set (not trimmed) when it is set, valid
// UTF-8 and not empty. Any thread.
std::optional<std::string> env_text(const char* name);

}  // namespace omvi::core
