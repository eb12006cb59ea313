// The languages the pages see as the browser's preferred languages
// (navigator.languages): the locale environment's (desktop/preferred_languages.h).
// Empty: WebKit's default.
#pragma once

#include "desktop/preferred_languages.h"

namespace omvi::platform::gtk {

using desktop::EnvLookup;
using desktop::preferred_languages;

}  // namespace omvi::platform::gtk
