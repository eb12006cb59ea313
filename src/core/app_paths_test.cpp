/*
 * Runs app_paths against made-up environments, so the process's own variables don't affect the
 * result. Each table row is served through a lookup over its map, and the resulting paths are
 * compared with the row's. The last call offers no variables at all and so depends on the
 * machine's password entry for the user running the test.
 */
#include "core/app_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace omvi::core {
namespace {

TEST(AppPaths, FollowsXdgRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* config;
    const char* data;
    const char* local;
  };
  const Case cases[] = {
      {"defaults", {{"HOME", "/home/ann"}}, "/home/ann/.config/com.ulmar.omvi",
       "/home/ann/.local/share/com.ulmar.omvi", "/home/ann/.local/share/Omvi"},
      {"xdg set", {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}},
       "/cfg/com.ulmar.omvi", "/data/com.ulmar.omvi", "/data/Omvi"},
      {"relative xdg ignored", {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}},
       "/home/ann/.config/com.ulmar.omvi", "/home/ann/.local/share/com.ulmar.omvi", "/home/ann/.local/share/Omvi"},
      {"no home needed", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "/c/com.ulmar.omvi",
       "/d/com.ulmar.omvi", "/d/Omvi"},
  };
  for (const auto& c : cases) {
    auto r = app_paths([&](const char* n) -> const char* {
      auto it = c.env.find(n);
      // Null means unset, while the empty XDG_DATA_HOME of the third row arrives as an empty
      // string. The pointer stays valid because the row outlives the call.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->config_dir, c.config) << c.name;
    EXPECT_EQ(r->data_dir, c.data) << c.name;
    EXPECT_EQ(r->local_data_dir, c.local) << c.name;
    EXPECT_EQ(r->models_dir(), std::filesystem::path(c.data) / "models") << c.name;
  }
  // Without HOME the password database gives the home directory.
  auto r = app_paths([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(r);
  // The home directory differs between machines, so only its form is checked.
  EXPECT_TRUE(r->config_dir.is_absolute());
}

}  // namespace
}  // namespace omvi::core
