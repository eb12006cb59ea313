// The intro window and the onboarding cards in real WebKitGTK windows with a
// stand-in core: the film's audio clock runs in a window that allows
// autoplay, a first start goes from the film through the cards (sign-in by
// "auth://status", the shortcut recorded by real keys and registered by the
// program's own command) to `finish_intro` and "settings://sync" applied by
// the main page; the same cards in the main window; screenshots.
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>

#include "tests/support/eventually.h"
#include "tests/web/page_stand_in.h"

// After the test headers: Xlib's macros would clash with them.
#include "tests/integration/desktop/x_input.h"

namespace omvi::testing {
namespace {

using desktop::Json;

const Json kSignedOut = {{"signedIn", false}, {"email", nullptr}, {"plan", nullptr}, {"minutesLeft", nullptr},
                         {"minutesIncluded", nullptr}, {"dubMinutesLeft", nullptr}, {"dubMinutesIncluded", nullptr},
                         {"periodEnd", nullptr}, {"billingUrl", nullptr}, {"billing", nullptr}};

// The intro window as the program makes it (autoplay allowed), smaller so
// that the main window fits beside it on the test screen.
desktop::WindowConfig intro_window() {
  auto c = window("intro", "intro.html", 1000, 700, true);
  c.autoplay = true;
  return c;
}

// The card's step and texts in the page that shows it.
const char* kCard =
    "const s = document.querySelector('[data-testid=onb-step]');"
    "return s ? {step: s.dataset.step, text: s.textContent,"
    " dots: document.querySelectorAll('.onb-dot').length, on: document.querySelectorAll('.onb-dot.on').length} : null;";

bool on_step(const Json& j, const char* step) { return j.is_object() && j.value("step", "") == step; }

// Clicks the first button of `page` whose text contains `text`; false when there is none.
bool click_button(desktop::Desktop& app, const char* page, const std::string& text) {
  auto r = evaluate_in_page(app, page,
                            "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.includes(" +
                                Json(text).dump() + ")); if (!b) return false; b.click(); return true;");
  return r && *r == true;
}

TEST(IntroFilmPage, AutoplayLetsTheFilmsAudioClockRun) {
  WebsiteDataDir data;
  StandIn core;
  DesktopHarness h({intro_window()}, "com.ulmar.omvi.test-intro-clock-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "intro.html", "return !!document.querySelector('[data-testid=intro-root]');", is_true));
    set_look(app, "intro.html", false, true);
    ASSERT_TRUE(app.emit_to("intro", "intro://play", Json{{"id", 1}, {"lang", "de"}, {"onboarding", false}}));
    // The film reaches "playing" only once the audio context runs; its
    // greetings then follow the audio clock.
    auto playing = wait_in_page(app, "intro.html", "return document.querySelector('[data-testid=film]')?.dataset.phase ?? null;",
                                [](const Json& j) { return j == "playing" || j == "waiting"; });
    ASSERT_TRUE(playing);
    EXPECT_EQ(*playing, "playing") << "the audio context never ran in a window that allows autoplay";
    // The film's time is the audio clock's: it passes the greetings' start.
    auto t = wait_in_page(app, "intro.html", "return Number(document.querySelector('[data-testid=film]')?.dataset.t ?? 0);",
                          [](const Json& j) { return j.is_number() && j.get<double>() > 5; }, std::chrono::seconds(60));
    ASSERT_TRUE(t);
    EXPECT_GT(t->get<double>(), 5) << "the film's clock never advanced";
    ASSERT_TRUE(evaluate_in_page(app, "intro.html", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;"));
    ASSERT_TRUE(h.wait_command_count("intro", "finish_intro", 1));
    EXPECT_EQ(h.command_args("intro", "finish_intro").at(0), (Json{{"youtube", nullptr}}));
  });
}

TEST(IntroPages, FirstStartFromTheFilmThroughTheCardsToTheMainWindow) {
  WebsiteDataDir data;
  StandIn core;
  core.answer("app_ready", true);
  core.answer("system_languages", Json::array());
  core.answer("auth_status", kSignedOut);
  core.answer("auth_start", {{"userCode", "WDJBMJHT"}, {"verificationUri", "https://x.invalid/"}, {"expiresIn", 900}});
  for (const char* c : {"intro_request", "intro_float", "intro_compact", "finish_intro", "auth_cancel"}) core.answer(c, nullptr);
  const std::filesystem::path dir = OMVI_SCREENSHOT_DIR;
  // Start at login is the desktop layer's own command: a recording stand-in.
  struct RecordingAutostart final : desktop::Autostart {
    std::atomic<int> enabled{0};
    Result<void, std::string> enable() override {
      ++enabled;
      return {};
    }
    Result<void, std::string> disable() override { return {}; }
    Result<bool, std::string> is_enabled() override { return enabled > 0; }
  };
  auto autostart = std::make_shared<RecordingAutostart>();
  DesktopHarness h({window("main", "index.html", 880, 560, false), intro_window()},
                   "com.ulmar.omvi.test-intro-" + std::to_string(::getpid()), false, embedded_pages(),
                   [&](desktop::DesktopConfig& c) {
                     c.autostart = autostart;
                     c.allow = [](std::string_view, std::string_view p) {
                       return p == "event:emit" || p.starts_with("autostart:");
                     };
                   });
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    app.run_on_main([&] {
      (void)app.set_logical_position("intro", {0, 0});
      (void)app.set_logical_position("main", {1020, 0});
    });
    // First start: the core plays the intro, so the main window keeps the cards.
    ASSERT_TRUE(h.wait_command_count("main", "app_ready", 1));
    EXPECT_EQ(h.command_args("main", "app_ready").at(0).value("intro", false), true);
    ASSERT_TRUE(wait_in_page(app, "index.html", kCard, [](const Json& j) { return on_step(j, "language"); }));
    ASSERT_TRUE(wait_in_page(app, "intro.html", "return !!document.querySelector('[data-testid=intro-root]');", is_true));

    for (const bool dark : {false, true}) {
      const std::string tone = dark ? "-dark" : "-light";
      SCOPED_TRACE(tone);
      // Animations off: the film opens on its end card.
      set_look(app, "intro.html", dark, false);
      const int id = dark ? 2 : 1;
      ASSERT_TRUE(app.emit_to("intro", "intro://play", Json{{"id", id}, {"lang", "en"}, {"onboarding", true}}));
      auto end = wait_in_page(app, "intro.html", "return document.querySelector('[data-testid=fm-headline]')?.textContent ?? null;",
                              [](const Json& j) { return j.is_string(); });
      ASSERT_TRUE(end);
      EXPECT_FALSE(end->get<std::string>().empty());
      page_shot(app, "intro.html", dir, "intro-end" + tone);
      ASSERT_TRUE(click_button(app, "intro.html", "Get started"));
      auto card = wait_in_page(app, "intro.html", kCard, [](const Json& j) { return on_step(j, "language"); });
      ASSERT_TRUE(card);
      EXPECT_EQ((*card)["dots"], 4) << "four steps on this desktop";
      EXPECT_EQ(h.command_args("intro", "intro_float").back(), (Json{{"on", false}}));
      page_shot(app, "intro.html", dir, "onboarding-language" + tone);
      ASSERT_TRUE(click_button(app, "intro.html", "Continue"));
      ASSERT_TRUE(wait_in_page(app, "intro.html", kCard, [](const Json& j) { return on_step(j, "account"); }));
      ASSERT_TRUE(click_button(app, "intro.html", "Sign in or create account"));
      ASSERT_TRUE(wait_in_page(app, "intro.html", kCard, [](const Json& j) {
        return on_step(j, "account") && j["text"].get<std::string>().find("WDJB-MJHT") != std::string::npos;
      })) << "the code never showed";
      page_shot(app, "intro.html", dir, "onboarding-account" + tone);
      ASSERT_TRUE(app.emit_to("intro", "auth://status", Json{{"state", "approved"}, {"email", "ana@example.com"}}));
      // Approved: "Signed in", then the calls card by itself.
      ASSERT_TRUE(wait_in_page(app, "intro.html", kCard, [](const Json& j) { return on_step(j, "calls"); }));
      page_shot(app, "intro.html", dir, "onboarding-calls" + tone);
      ASSERT_TRUE(click_button(app, "intro.html", "Continue"));
      ASSERT_TRUE(wait_in_page(app, "intro.html", kCard, [](const Json& j) { return on_step(j, "done"); }));
      page_shot(app, "intro.html", dir, "onboarding-done" + tone);
      if (dark) {
        // Escape after sign-in ends the cards at once.
        ASSERT_TRUE(evaluate_in_page(app, "intro.html", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;"));
        ASSERT_TRUE(h.wait_command_count("intro", "finish_intro", 2));
        EXPECT_EQ(h.command_args("intro", "finish_intro").back(), (Json{{"youtube", false}}));
        break;
      }

      // The recorder: real keys, Ctrl+Alt+T, registered by the program's own command.
      XClient x;
      ASSERT_NE(x.get(), nullptr);
      ASSERT_TRUE(focus_page(app, "intro.html"));
      ASSERT_TRUE(wait_in_page(app, "intro.html", "return document.hasFocus();", is_true));
      ASSERT_TRUE(evaluate_in_page(app, "intro.html", "document.querySelector('.sc-btn').click(); return true;"));
      ASSERT_TRUE(wait_in_page(app, "intro.html", "return document.querySelector('.sc-btn').classList.contains('on');", is_true))
          << "recording never started";
      x.chord({XK_Control_L, XK_Alt_L}, XK_t);
      auto caps = wait_in_page(app, "intro.html",
                               "const b = document.querySelector('.sc-btn'); return b.classList.contains('on') ? null :"
                               " [...b.querySelectorAll('kbd')].map((k) => k.textContent);",
                               // Empty while the program registers it, before the setting is stored.
                               [](const Json& j) { return j.is_array() && !j.empty(); });
      ASSERT_TRUE(caps);
      EXPECT_EQ(*caps, (Json::array({"Ctrl", "Alt", "T"})));
      const auto shortcuts = h.command_args("intro", "set_global_shortcut");
      ASSERT_FALSE(shortcuts.empty());
      EXPECT_EQ(shortcuts.back(), (Json{{"shortcut", "Control+Alt+KeyT"}}));

      // "Open at login" (on at first): off and on again, then Finish.
      const char* login = "return document.querySelector('[data-testid=onb-login]').getAttribute('aria-checked');";
      EXPECT_EQ(evaluate_in_page(app, "intro.html", login), Json("true"));
      ASSERT_TRUE(click_button(app, "intro.html", "Open at login"));
      EXPECT_TRUE(wait_in_page(app, "intro.html", login, [](const Json& j) { return j == "false"; }));
      ASSERT_TRUE(click_button(app, "intro.html", "Open at login"));
      EXPECT_TRUE(wait_in_page(app, "intro.html", login, [](const Json& j) { return j == "true"; }));
      ASSERT_TRUE(click_button(app, "intro.html", "Finish"));
      ASSERT_TRUE(h.wait_command_count("intro", "finish_intro", 1));
      EXPECT_EQ(h.command_args("intro", "finish_intro").at(0), (Json{{"youtube", false}}));
      EXPECT_TRUE(eventually([&] { return autostart->enabled == 1; })) << "Open at login was not applied";
      // The main page applies the settings the cards changed and leaves its own cards.
      auto main = wait_in_page(app, "index.html",
                               "const s = JSON.parse(localStorage.getItem('ulmar.settings.v1') || 'null');"
                               " return s && s.onboarded && document.querySelector('.welcome') ?"
                               " [s.anywhereShortcut, s.openAtLogin] : null;",
                               [](const Json& j) { return j.is_array(); });
      ASSERT_TRUE(main) << "the main window never applied the onboarding's settings";
      EXPECT_EQ(*main, (Json::array({"Control+Alt+KeyT", true})));
      // The shortcut is the program's now: a press toggles a run in the main window.
      x.chord({XK_Control_L, XK_Alt_L}, XK_t);
      EXPECT_TRUE(h.wait_command_count("main", "start_session", 1)) << "the registered shortcut never toggled a run";
    }
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", false);
    set_gtk_setting(app, "gtk-enable-animations", true);
  });
}

TEST(OnboardingPage, TheCardsInTheMainWindowEndOnTheWelcomeCard) {
  WebsiteDataDir data;
  StandIn core;
  core.answer("app_ready", true);
  core.answer("system_languages", Json::array());
  Json signed_in = kSignedOut;
  signed_in["signedIn"] = true;
  signed_in["email"] = "ana@example.com";
  core.answer("auth_status", signed_in);
  DesktopHarness h({window("main", "index.html", 880, 560, false)}, "com.ulmar.omvi.test-onb-main-" + std::to_string(::getpid()),
                   false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "index.html", kCard, [](const Json& j) { return on_step(j, "language"); }));
    ASSERT_TRUE(click_button(app, "index.html", "Continue"));
    // Signed in already: "Signed in as …", then on by itself.
    auto signed_card = wait_in_page(app, "index.html", kCard, [](const Json& j) {
      return on_step(j, "account") && j["text"].get<std::string>().find("ana@example.com") != std::string::npos;
    });
    EXPECT_TRUE(signed_card) << "the account step never showed the signed-in e-mail";
    ASSERT_TRUE(wait_in_page(app, "index.html", kCard, [](const Json& j) { return on_step(j, "calls"); }));
    ASSERT_TRUE(click_button(app, "index.html", "Continue"));
    ASSERT_TRUE(wait_in_page(app, "index.html", kCard, [](const Json& j) { return on_step(j, "done"); }));
    ASSERT_TRUE(click_button(app, "index.html", "Finish"));
    auto welcome = wait_in_page(app, "index.html", "return document.querySelector('.welcome h1')?.textContent ?? null;",
                                [](const Json& j) { return j.is_string(); });
    ASSERT_TRUE(welcome);
    EXPECT_EQ(*welcome, "Omvi is up and running");
    EXPECT_TRUE(h.command_args("main", "finish_intro").empty()) << "the main window's cards never end an intro";
  });
}

}  // namespace
}  // namespace omvi::testing
