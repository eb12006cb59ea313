/*
 * Tests the matching of Exec values against executables, then the whole lookup over a temporary
 * tree of entries. The second test searches explicit directories first and then goes through
 * DescriptionCache and the environment, deleting the tree to show that the answer was kept.
 */
#include "audio/sessions/desktop_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace omvi::audio::sessions {
namespace {

TEST(AudioSessionDesktopEntries, ExecNamesTheProgram) {
  struct Case {
    const char* exec;
    const char* executable;
    bool names;
  };
  // Bare names are compared whole with the last path component: "firefox" fits
  // /usr/lib/firefox-esr/firefox, but "zoomer" does not fit "zoom".
  const Case cases[] = {
      {"firefox %u", "/usr/lib/firefox-esr/firefox", true},
      {"/usr/bin/mpv --player-operation-mode=pseudo-gui -- %U", "/usr/bin/mpv", true},
      {"/usr/local/bin/mpv %U", "/usr/bin/mpv", false},  // a full path must be the same path
      {"\"/opt/My App/app\" --x", "/opt/My App/app", true},
      {"env GDK_BACKEND=x11 -u FOO zoom %U", "/opt/zoom/zoom", true},
      {"zoomer", "/opt/zoom/zoom", false},
      {"", "/usr/bin/x", false},
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_names_executable(c.exec, c.executable), c.names) << c.exec;
}

TEST(AudioSessionDesktopEntries, FindsTheVisibleApplicationThatRunsIt) {
  const auto root = std::filesystem::temp_directory_path() / ("omvi-entries-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto a = root / "a/applications", b = root / "b/applications";
  std::filesystem::create_directories(a / "sub");
  std::filesystem::create_directories(b);
  // This entry and the link below name the same program in the earlier directory, so both must be
  // passed over to reach "Player Deluxe".
  std::ofstream(a / "hidden.desktop") << "[Desktop Entry]\nType=Application\nName=Old Player\nExec=player\nHidden=true\n";
  std::ofstream(a / "sub/link.desktop") << "[Desktop Entry]\nType=Link\nName=Not An App\nExec=player\n";
  // Untrimmed, the key "Name " would match nothing and the entry would be skipped for want of a
  // name.
  std::ofstream(a / "other.desktop") << "[Desktop Action x]\nExec=player\n[Desktop Entry]\nType=Application\n"
                                        "Name[de]=Spieler\nName = Other\nExec=other %U\n";
  std::ofstream(b / "player.desktop") << "[Desktop Entry]\r\nType=Application\r\nName=Player Deluxe\r\nExec=player %f\r\n";
  EXPECT_EQ(find_desktop_name({a, b}, "/usr/bin/player"), "Player Deluxe");
  EXPECT_EQ(find_desktop_name({a, b}, "/usr/bin/other"), "Other");
  EXPECT_EQ(find_desktop_name({a, b}, "/usr/bin/nothing"), std::nullopt);
  EXPECT_EQ(find_desktop_name({root / "missing"}, "/usr/bin/player"), std::nullopt);

  // Through the process's XDG_DATA_DIRS.
  ::setenv("XDG_DATA_HOME", (root / "none").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", ((root / "a").string() + ":" + (root / "b").string()).c_str(), 1);
  // The null reader takes its directories from the variables set above, so they must be set before
  // the first description() call.
  DescriptionCache cache;
  EXPECT_EQ(cache.description("/usr/bin/player"), "Player Deluxe");
  std::filesystem::remove_all(root);
  EXPECT_EQ(cache.description("/usr/bin/player"), "Player Deluxe");  // cached: no second read
}

}  // namespace
}  // namespace omvi::audio::sessions
