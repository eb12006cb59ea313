// The languages the pages see as the browser's preferred languages
// (navigator.languages): the locale environment's (desktop/preferred_languages.h).
// Empty: WebKit's default.
#pragma once

#include "desktop/preferred_languages.h"

namespace omvi::platform::gtk {

using desktop::EnvLookup;
using desktop::preferred_languages;

// What the pages get when the environment names no language (the C locale of
// a bare machine): WebKit would report "C", which is no language tag at all
// (Intl refuses it), while the program's texts are then English.
inline constexpr const char* kFallbackLanguage = "en-US";

}  // namespace omvi::platform::gtk
