// The languages the pages see as the browser's preferred languages
// (navigator.languages), from the locale environment: LANGUAGE (a colon
// list), else the first of LC_ALL, LC_MESSAGES, LANG that is set. "de_AT.UTF-8"
// becomes "de-AT"; "C" and "POSIX" name no language. Empty: WebKit's default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace omvi::platform::gtk {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

std::vector<std::string> preferred_languages(const EnvLookup& env);

// What the pages get when the environment names no language (the C locale of
// a bare machine): WebKit would report "C", which is no language tag at all
// (Intl refuses it), while the program's texts are then English.
inline constexpr const char* kFallbackLanguage = "en-US";

}  // namespace omvi::platform::gtk
