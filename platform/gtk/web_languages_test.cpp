/*
 * Runs preferred_languages against a made-up environment for each table row and compares the whole
 * ordered list, so the machine's own locale plays no part.
 */
#include "platform/gtk/web_languages.h"

#include <gtest/gtest.h>

#include <map>

namespace omvi::platform::gtk {
namespace {

TEST(WebLanguages, FromTheLocaleEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // LC_ALL beats LC_MESSAGES, which beats LANG. LANGUAGE can name several in order, yet yields
  // nothing when LC_ALL is C.
  const Case cases[] = {
      {{}, {}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr-FR"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, {"ru-RU"}},
      {{{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR", "pt", "en"}},
      {{{"LANGUAGE", "sr@latin::de"}, {"LANG", "de_DE.UTF-8"}}, {"sr", "de"}},
      {{{"LANGUAGE", "de"}, {"LC_ALL", "C"}}, {}},
      {{{"LANGUAGE", ""}, {"LANG", "ja_JP.UTF-8"}}, {"ja-JP"}},
      {{{"LANG", "x;y"}}, {}},
  };
  for (const auto& c : cases) {
    const auto got = preferred_languages([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // Keeps an unset variable apart from one set to the empty string, as LANGUAGE is in one row.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace omvi::platform::gtk
