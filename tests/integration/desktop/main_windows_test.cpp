/*
 * Checks how the intro, main, tab and panel windows follow each other from app_ready to the end of
 * the intro, along with opening links and the language list built from locale variables. The
 * fixture adds four hidden windows; tests then send commands with call() or use the shell
 * functions directly, and read the effects from the fake windows, the events, the flags and the
 * config folder. These carry over between calls of one test, so later steps build on earlier ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "core/file_io.h"
#include "shell/main_windows.h"
#include "tests/integration/desktop/shell_test_fixture.h"

namespace omvi::testing {
namespace {

class IntroTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ::unsetenv("OMVI_SKIP_ONBOARDING");
    // All four start hidden, so a window found visible later was shown by the test or the code it
    // runs.
    window("main", false, 0, 0, 880, 560);
    window("intro", false, 0, 0, 1280, 800);
    window("tab", false, 0, 0, 36, 76);
    window("panel", false, 0, 0, 396, 680);
  }
  void TearDown() override { ::unsetenv("OMVI_SKIP_ONBOARDING"); }
};

TEST_F(IntroTest, AppReadyOpensTheIntroOverTheWholeMonitorWithIncreasingIds) {
  auto r = call("app_ready", R"({"intro":true,"lang":"de"})");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, true);
  EXPECT_TRUE(flags().ready_seen);
  EXPECT_TRUE(app.windows["intro"].visible);
  EXPECT_TRUE(app.windows["intro"].on_top);
  EXPECT_EQ(app.windows["intro"].position, (desktop::PhysicalPosition{0, 0}));
  EXPECT_EQ(app.windows["intro"].size, (desktop::PhysicalSize{1920, 1080})) << "the monitor, not its work area";
  const auto plays = events("intro://play");
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].label, "intro");
  EXPECT_EQ(plays[0].payload.dump(), R"({"id":1,"lang":"de","onboarding":true})");
  // The request stays available after the event, so a page that was not listening yet can still
  // fetch the same id, language and mode.
  EXPECT_EQ(call("intro_request").value.dump(), R"({"id":1,"lang":"de","onboarding":true})");

  // A second play takes the next id, 2, and replaces the pending request. A null onboarding counts
  // as false.
  ASSERT_TRUE(call("play_intro", R"({"lang":"fr","onboarding":null})").ok);
  EXPECT_EQ(call("intro_request").value.dump(), R"({"id":2,"lang":"fr","onboarding":false})");

  ASSERT_TRUE(call("finish_intro", R"({"youtube":null})").ok);
  // Finishing clears the request, so a page that asks afterwards gets null and does not play
  // again.
  EXPECT_EQ(call("intro_request").value, nullptr);
  EXPECT_FALSE(app.windows["intro"].visible);
  EXPECT_TRUE(app.windows["main"].visible);
  EXPECT_TRUE(app.windows["tab"].visible);
  EXPECT_FALSE(flags().tab_hint_pending) << "youtube null sets no hint";
  EXPECT_FALSE(std::filesystem::exists(app.config_path / "tab-hint"));
}

TEST_F(IntroTest, SkipOnboardingOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool skips;
  };
  for (const auto& c : {Case{"1", true}, Case{"true", false}, Case{" 1 ", false}, Case{"", false}}) {
    ::setenv("OMVI_SKIP_ONBOARDING", c.value, 1);
    // The case before left one of these two windows visible, which would spoil the check on the
    // next one.
    app.windows["intro"].visible = false;
    app.windows["main"].visible = false;
    auto r = call("app_ready", R"({"intro":true,"lang":"en"})");
    ASSERT_TRUE(r.ok);
    // app_ready answers whether the intro is due, the opposite of skipping it.
    EXPECT_EQ(r.value, !c.skips) << "'" << c.value << "'";
    EXPECT_EQ(app.windows["main"].visible, c.skips) << "'" << c.value << "'";
  }
  auto r = call("app_ready", R"({"intro":false,"lang":"en"})");
  EXPECT_EQ(r.value, false);
  EXPECT_TRUE(app.windows["tab"].visible) << "the main window comes with the tab";
  EXPECT_FALSE(call("app_ready", R"({"intro":true})").ok) << "lang is required";
}

TEST_F(IntroTest, WithoutAnIntroWindowTheMainWindowIsShown) {
  app.windows.erase("intro");
  auto r = call("app_ready", R"({"intro":true,"lang":"en"})");
  // The answer stays true although there is no window to play in. The main window is shown
  // instead, so that the user is not left without one.
  EXPECT_EQ(r.value, true);
  EXPECT_TRUE(app.windows["main"].visible);
}

// The youtube argument has three outcomes: true opens the site and the panel and sets the hint,
// false shows the main window and sets the hint, and null shows the main window without a hint.
TEST_F(IntroTest, FinishWithAVideoOpensTheSiteAndThePanelAndLeavesTheHintMarker) {
  ASSERT_TRUE(call("app_ready", R"({"intro":true,"lang":"en"})").ok);
  ASSERT_TRUE(call("finish_intro", R"({"youtube":true})").ok);
  ASSERT_EQ(app.opened_uris.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a test for the prefix.
  EXPECT_EQ(app.opened_uris[0].rfind("https://", 0), 0u);
  EXPECT_TRUE(app.windows["panel"].visible);
  EXPECT_FALSE(app.windows["main"].visible);
  EXPECT_EQ(events("panel://setup-done").size(), 1u);
  EXPECT_TRUE(flags().tab_hint_pending);
  EXPECT_TRUE(std::filesystem::exists(app.config_path / "tab-hint"));

  // Cleared by hand, so that the last check proves that the second finish set it again.
  flags().tab_hint_pending = false;
  ASSERT_TRUE(call("finish_intro", R"({"youtube":false})").ok);
  EXPECT_TRUE(app.windows["main"].visible);
  EXPECT_TRUE(flags().tab_hint_pending) << "false also asks for the hint";
}

TEST_F(IntroTest, TheTabShownFlagStartsTrueAndOnlyChangesAreSent) {
  EXPECT_EQ(call("tab_shown").value, true);
  shell::show_main_window(app);
  EXPECT_TRUE(events("tab://shown").empty()) << "the first show changes nothing";
  shell::set_tab_shown(app, false);
  shell::set_tab_shown(app, false);
  shell::set_tab_shown(app, true);
  const auto shown = events("tab://shown");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].payload, false);
  EXPECT_EQ(shown[1].payload, true);
  const auto glass = events("glass://alpha");
  ASSERT_EQ(glass.size(), 2u);
  EXPECT_EQ(glass[0].payload, (desktop::Json{{"to", 0.0}, {"secs", 0.24}}));
  EXPECT_EQ(glass[1].payload, (desktop::Json{{"to", 1.0}, {"secs", 0.18}}));
}

TEST_F(IntroTest, ShowMainWindowOnlyRaisesAVisibleIntro) {
  app.windows["intro"].visible = true;
  shell::set_tab_shown(app, false);
  shell::show_main_window(app);
  EXPECT_FALSE(app.windows["main"].visible);
  EXPECT_FALSE(flags().tab_shown) << "the tab state does not change";
  // The command follows the same rule as the function: while the intro is visible, the main window
  // stays hidden.
  ASSERT_TRUE(call("show_app").ok);
  EXPECT_FALSE(app.windows["main"].visible);
  app.windows["intro"].visible = false;
  ASSERT_TRUE(call("show_app").ok);
  EXPECT_TRUE(app.windows["main"].visible);
  ASSERT_TRUE(call("hide_app").ok);
  EXPECT_FALSE(app.windows["main"].visible);
}

TEST_F(IntroTest, OpenExternalTakesOnlyHttpsLinks) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The prefix is compared exactly, so an upper-case scheme or a leading space is refused even
  // though a browser might accept it.
  for (const auto& c : {Case{"https://example.org/a", true}, Case{"http://example.org/", false},
                        Case{"HTTPS://example.org/", false}, Case{" https://example.org/", false},
                        Case{"file:///etc/passwd", false}}) {
    auto r = call("open_external", desktop::Json{{"url", c.url}}.dump());
    EXPECT_EQ(r.ok, c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(r.value, "only https links") << c.url;
    }
  }
  // Five cases leave one entry, so a refused link never gets as far as being opened.
  ASSERT_EQ(app.opened_uris.size(), 1u);
  EXPECT_EQ(app.opened_uris[0], "https://example.org/a");
}

TEST_F(IntroTest, CompactIntroIsCentredOnTheWorkArea) {
  // Pixels are divided by the scale before centring a window of 540 by 640: 1920x1080 at 1.5 is
  // 1280x720, giving (1280 - 540) / 2 = 370 and (720 - 640) / 2 = 40. The next line adds the
  // monitor's own offset of 1920 to 690.
  EXPECT_EQ(shell::intro_compact_position({0, 0, 1920, 1080}, 1.5), (desktop::LogicalPosition{370, 40}));
  EXPECT_EQ(shell::intro_compact_position({1920, 0, 1920, 1040}, 1), (desktop::LogicalPosition{1920 + 690, 200}));
  ASSERT_TRUE(call("intro_compact").ok);
  EXPECT_EQ(app.windows["intro"].size, (desktop::PhysicalSize{540, 640}));
  EXPECT_EQ(app.windows["intro"].position, (desktop::PhysicalPosition{690, 200}));
  ASSERT_TRUE(call("intro_float", R"({"on":true})").ok);
  EXPECT_TRUE(app.windows["intro"].on_top);
  EXPECT_EQ(call("tray_hint").value, nullptr) << "an indicator has no geometry";
}

TEST(IntroLanguagesTest, SystemLanguagesFromTheLocaleEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> want;
  };
  // LANGUAGE is a colon-separated list and goes before LANG; LC_ALL and LC_MESSAGES go before LANG
  // as well. Underscores become hyphens, the codeset and modifier are cut off, and repeated
  // entries appear once. A C or POSIX locale yields no languages even when LANGUAGE is set,
  // whereas LANGUAGE alone, with no locale variable, is used.
  const Case cases[] = {
      {{{"LANGUAGE", "de_AT:de:en_US"}, {"LANG", "de_AT.UTF-8"}}, {"de-AT", "de", "en-US"}},
      {{{"LANG", "pt_BR.UTF-8@euro"}}, {"pt-BR"}},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"fr-FR"}},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"ja-JP"}},
      {{{"LANGUAGE", "en_GB:en_GB:en"}}, {"en-GB", "en"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}, {"LANGUAGE", "de"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so the cases need not touch the real environment. A name that is
    // not in the map reads as unset.
    auto got = shell::system_languages([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace omvi::testing
