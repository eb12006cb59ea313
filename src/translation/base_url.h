// Which translation service a call goes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace omvi::translation {

inline constexpr const char* kTranslationUrlVariable = "ULMAR_TRANSLATION_URL";

// The requested URL unchanged when it is present and not blank; else
// ULMAR_TRANSLATION_URL unchanged when it is set, valid UTF-8 and not empty;
// else the build's default service. Trailing slashes are kept (requests
// remove them when they join a path). Any thread.
std::string translation_base_url(std::optional<std::string_view> requested);

}  // namespace omvi::translation
