/*
 * Each candidate goes through one filter that turns it into a tag, drops it if it names no
 * language and skips repeats. LANGUAGE is tried first; the single locale is added only when that
 * list left nothing, so the order of insertion is the order of preference.
 */
#include "desktop/preferred_languages.h"

#include <algorithm>
#include <cctype>

namespace omvi::desktop {

namespace {

// "de_AT.UTF-8@euro" → "de-AT"; "C", "POSIX" and empty → nothing.
std::optional<std::string> locale_tag(std::string s) {
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  std::replace(s.begin(), s.end(), '_', '-');
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
  return s;
}

}  // namespace

std::vector<std::string> preferred_languages(const EnvLookup& env) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& item) {
    if (auto tag = locale_tag(item); tag && std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(*tag);
  };
  // The C locale switches LANGUAGE off (as gettext does).
  std::optional<std::string> locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env(name); v && !v->empty()) {
      locale = *v;
      break;
    }
  const bool c_locale = locale && !locale_tag(*locale);
  if (auto list = env("LANGUAGE"); list && !list->empty() && !c_locale) {
    std::size_t start = 0;
    while (start <= list->size()) {
      // For the last entry find gives npos, clamped here to the list's size, so start ends one
      // past it and stops the loop: "de:fr" gives [0,2), [3,5), then start is 6.
      const std::size_t end = std::min(list->find(':', start), list->size());
      add(list->substr(start, end - start));
      start = end + 1;
    }
  }
  if (out.empty() && locale) add(*locale);
  return out;
}

}  // namespace omvi::desktop
