// The user's languages from the locale environment, as language tags in order
// of preference: LANGUAGE (a colon list), else the first of LC_ALL,
// LC_MESSAGES, LANG that is set. "de_AT.UTF-8" becomes "de-AT"; "C" and
// "POSIX" name no language (and, as for gettext, switch LANGUAGE off); no tag
// comes twice. The pages see them as navigator.languages and as
// system_languages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace omvi::desktop {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Any thread.
std::vector<std::string> preferred_languages(const EnvLookup& env);

}  // namespace omvi::desktop
