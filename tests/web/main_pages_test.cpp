// The main window, panel and captions pages together in real WebKitGTK
// windows, with a stand-in core answering the run commands and sending
// engine events: a whole run through the real pages, the Settings sheet
// against scripted account answers, and screenshots in light and dark.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/eventually.h"
#include "tests/web/page_stand_in.h"

namespace omvi::testing {
namespace {

using desktop::Json;

// No two calls in a row carry the same arguments.
void expect_sent_once_per_change(const std::vector<Json>& calls, const char* what) {
  // An empty list would pass the loop below without checking anything, so it counts as a failure
  // of its own: the command has to have been sent at least once.
  ASSERT_FALSE(calls.empty()) << what;
  // Only neighbours are compared, so going back to an earlier state is allowed: A, B, A passes,
  // while A, A, B fails with "repeated at 1".
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i], calls[i - 1]) << what << " repeated at " << i;
}

// The body of a script for `evaluate_in_page` and `wait_in_page`. It gathers the panel's visible
// state in one object, so a predicate judges the status, the button and the notes as they were at
// the same moment. A missing status or start button comes back as null instead of throwing, which
// lets a wait go on polling; predicates therefore test `is_string()` before they read the text.
const char* kPanelLook =
    "const s = document.querySelector('.pn-status'); const start = document.querySelector('.pn-start');"
    "return {status: s ? s.textContent : null, start: start ? start.textContent : null,"
    " voices: !!document.querySelector('[data-testid=voices]'),"
    " notes: [...document.querySelectorAll('.pn-note')].map((n) => n.textContent)};";

// The same kind of snapshot for the captions card. `lines` and `older` come from the same
// selector, so entry i of one describes entry i of the other, while `ghosts` is one flat list over
// all lines in document order. The script expects `.cap` to exist: without it, reading
// `card.className` throws. The status and the idle hint are null when they are not drawn.
const char* kCaptionsLook =
    "const card = document.querySelector('.cap');"
    "return {cls: card.className, lines: [...card.querySelectorAll('.cap-line')].map((l) => l.textContent),"
    " older: [...card.querySelectorAll('.cap-line')].map((l) => l.classList.contains('older')),"
    " ghosts: [...card.querySelectorAll('.w.ghost')].map((w) => w.textContent),"
    " status: card.querySelector('.cap-status')?.textContent ?? null, idle: card.querySelector('.cap-idle')?.textContent ?? null};";

// One run from start to stop, where each step builds on the state the one before left in the three
// windows. Engine events go to the main window alone; what the panel and captions then show has
// come through the main page. The run id that page makes up is read from its `start_session` call
// and put into the events sent back.
TEST(MainWindowPages, ARunThroughTheRealPages) {
  WebsiteDataDir data;
  StandIn core;
  // The process id in the application id keeps test processes running at the same time from
  // sharing one.
  DesktopHarness h(run_windows(), "com.ulmar.omvi.test-main-run-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages(app);
    // Null means the heading is not drawn yet, so the wait takes any string and the exact text is
    // compared afterwards. A wrong heading then fails by showing the text found, not as a timeout.
    auto welcome = wait_in_page(app, "index.html", "return document.querySelector('.welcome h1')?.textContent ?? null;",
                                [](const Json& j) { return j.is_string(); });
    ASSERT_TRUE(welcome);
    EXPECT_EQ(*welcome, "Omvi is up and running");
    auto idle = wait_in_page(app, "panel.html", kPanelLook, [](const Json& j) { return j.value("start", Json()).is_string(); });
    ASSERT_TRUE(idle) << "the panel never drew its first state";
    EXPECT_EQ((*idle)["start"], "Start translating");

    // The tray's "Start translating".
    ASSERT_TRUE(app.emit_to("main", "app://toggle", nullptr));
    // The call is recorded some time after the event is sent, so `at(0)` below may only be read
    // once this wait has succeeded.
    ASSERT_TRUE(h.wait_command_count("main", "start_session", 1));
    // The loop below checks that the keys are present, not that they have values: `contains` is
    // also true for a key holding null, as `file` does in a call run.
    const Json opts = h.command_args("main", "start_session").at(0).at("opts");
    for (const char* key : {"runId", "kind", "yourLang", "theirLang", "speakForMe", "micDevice", "file", "translationUrl",
                            "testMode", "targetName", "voicesVolume", "context", "glossary"})
      EXPECT_TRUE(opts.contains(key)) << key << " missing from " << opts.dump();
    EXPECT_EQ(opts.value("kind", ""), "call");
    EXPECT_TRUE(opts["file"].is_null());
    // The page chooses this id. The events below carry it as the run they belong to, so an empty
    // one would make the rest of the test meaningless.
    const std::string run = opts.value("runId", "");
    ASSERT_FALSE(run.empty());

    // "connecting" is sent alone and its effect awaited before "live" follows; sent together, the
    // second status could replace "Starting" before any poll saw it.
    ASSERT_TRUE(app.emit_to("main", "engine://event", status(run, "connecting")));
    // The status is null while the panel has no status line, and `get<std::string>()` throws on
    // null, hence the type test first. The later predicates on the status do the same.
    auto starting = wait_in_page(app, "panel.html", kPanelLook, [](const Json& j) {
      return j["status"].is_string() && j["status"].get<std::string>().starts_with("Starting");
    });
    ASSERT_TRUE(starting) << "panel never showed Starting";
    ASSERT_TRUE(app.emit_to("main", "engine://event", status(run, "live")));
    // Growing segments: the first line grows, then two more lines come.
    const std::vector<Json> events = {
        segment(run, "s1", "Can we", 3), segment(run, "s1", "Can we go over", 7),
        segment(run, "s1", "Can we go over the contract", 27), segment(run, "s2", "Yes, on Thursday", 4),
        segment(run, "s3", "Good, I will send", 5)};
    // Sent without waiting in between: five events but three ids, because the three "s1" events
    // are one line growing. The captions should end with the last two of the three lines.
    for (const auto& e : events) ASSERT_TRUE(app.emit_to("main", "engine://event", e));
    // Two lines alone would not be enough, since "s1" and "s2" can be on screen before "s3"
    // arrives; the text of the second line settles it. The size test comes first so that index 1
    // exists when it is read.
    auto lines = wait_in_page(app, "captions.html", kCaptionsLook, [](const Json& j) {
      return j["lines"].size() == 2 && j["lines"][1] == "Good, I will send";
    });
    ASSERT_TRUE(lines) << "captions never showed the last two lines";
    EXPECT_EQ((*lines)["lines"], Json::array({"Yes, on Thursday", "Good, I will send"}));
    EXPECT_EQ((*lines)["older"], Json::array({true, false}));
    // Unstable words are faint: "Yes," is stable (4), "I will send" of the last line are not (stable 5).
    EXPECT_EQ((*lines)["ghosts"], Json::array({"on", "Thursday", "I", "will", "send"}));

    // Both conditions must hold in the same snapshot: the status text and the voices section,
    // which is drawn as a separate element.
    auto translating = wait_in_page(app, "panel.html", kPanelLook, [](const Json& j) {
      return j["status"].is_string() && j["status"].get<std::string>().starts_with("Translating") && j.value("voices", false);
    });
    ASSERT_TRUE(translating) << "panel never showed Translating with its live sections";
    // Only the colon of the clock is looked for, because the time shown depends on how long the
    // steps above took.
    EXPECT_NE((*translating)["status"].get<std::string>().find(":"), std::string::npos) << "clock missing";

    // The captions window reports its card as the DOM has it.
    const std::string rect_script =
        "const r = document.querySelector('.cap').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];";
    // `dom` lives outside the wait below, which reads it afresh in each round, so the failure
    // message can print the last rectangle that was compared.
    auto dom = evaluate_in_page(app, "captions.html", rect_script);
    ASSERT_TRUE(dom);
    // The card may still be growing: wait (in time, not in rounds) until the
    // last report has caught up with the layout.
    const bool matched = omvi::testing::eventually(
        [&] {
          // The report is read before the layout, so a match means the card still has the place
          // and size that were last sent. All four numbers must be equal, without a tolerance.
          auto hits = h.command_args("captions", "captions_hit");
          dom = evaluate_in_page(app, "captions.html", rect_script);
          return dom && !hits.empty() && hits.back()["card"] == *dom;
        },
        std::chrono::seconds(10));
    // The list inside the wait is local to it; this one is read again for the failure message.
    const auto hits = h.command_args("captions", "captions_hit");
    EXPECT_TRUE(matched) << "captions_hit card differs from the DOM's " << (dom ? dom->dump() : "?") << "; last sent "
                         << (hits.empty() ? std::string("none") : hits.back().dump());

    // Weak network: a status line over the captions and a note in the panel.
    ASSERT_TRUE(app.emit_to("main", "engine://event", Json{{"type", "network"}, {"state", "weak"}, {"voice_held", false}, {"run_id", run}}));
    // The status line is null on a normal network, so its mere presence shows that the weak state
    // arrived. The card's class is then checked from the same snapshot.
    auto weak = wait_in_page(app, "captions.html", kCaptionsLook, [](const Json& j) { return j["status"].is_string(); });
    ASSERT_TRUE(weak);
    EXPECT_NE((*weak)["cls"].get<std::string>().find("with-network"), std::string::npos);
    ASSERT_TRUE(app.emit_to("main", "engine://event", Json{{"type", "network"}, {"state", "ok"}, {"voice_held", false}, {"run_id", run}}));
    // An input gap shows in the panel once the network is fine again.
    ASSERT_TRUE(app.emit_to("main", "engine://event",
                            Json{{"type", "input_gap"}, {"dropped_ms", 1200}, {"confirmed", true}, {"possible", false}, {"run_id", run}}));
    // Requiring exactly one note also proves that the weak network's note has gone. The 1200 ms of
    // the event are shown in seconds, as "1.2 s".
    auto gap = wait_in_page(app, "panel.html", kPanelLook, [](const Json& j) {
      return j["notes"].size() == 1 && j["notes"][0] == "1.2 s of audio skipped.";
    });
    EXPECT_TRUE(gap) << "panel never showed the input gap";

    // Stop from the panel: finishing, then idle when the core says so.
    ASSERT_TRUE(evaluate_in_page(app, "panel.html",
                                 "[...document.querySelectorAll('.pn-controls button')].find((b) => b.textContent.includes('Stop')).click(); return true;"));
    // The click was in the panel, but the command is counted for the main window: the panel passes
    // the request on and the main page sends it.
    ASSERT_TRUE(h.wait_command_count("main", "stop_session", 1));
    // The same button carries this label while the run winds down. It has to be seen before "idle"
    // is sent, which turns it back to "Start translating".
    auto finishing = wait_in_page(app, "panel.html", kPanelLook, [](const Json& j) { return j["start"] == "Finishing translation"; });
    EXPECT_TRUE(finishing) << "panel never showed Finishing translation";
    ASSERT_TRUE(app.emit_to("main", "engine://event", status(run, "idle")));
    auto done = wait_in_page(app, "panel.html", kPanelLook, [](const Json& j) { return j["start"] == "Start translating"; });
    EXPECT_TRUE(done);
    auto hint = wait_in_page(app, "captions.html", kCaptionsLook, [](const Json& j) {
      return j["idle"] == "Captions appear here when a translation starts";
    });
    EXPECT_TRUE(hint);

    // Checked at the very end so that the lists cover the whole run, with its start, network
    // changes and stop.
    expect_sent_once_per_change(h.command_args("main", "tray_state"), "tray_state");
    expect_sent_once_per_change(h.command_args("main", "set_watch"), "set_watch");
    const auto trays = h.command_args("main", "tray_state");
    // The last report must describe the stopped run; a tray left at live would still offer to stop
    // it.
    EXPECT_EQ(trays.back(), (Json{{"live", false}, {"captions", false}}));
  });
}

// The text of the whole row, including its buttons and any sign-in code, or null while the row is
// not on the page.
const char* kAccountRow = "return document.querySelector('[data-testid=account-row]')?.textContent ?? null;";

// False for null and other non-strings, so it can serve as a wait's predicate before the element
// exists. It is a plain, case-sensitive substring search.
bool contains(const Json& j, const std::string& text) {
  return j.is_string() && j.get<std::string>().find(text) != std::string::npos;
}

// Two program lives over one `data`. The inner blocks destroy the first harness and its core
// before the second pair is made, so the website data is all that the second life can inherit from
// the first.
TEST(SettingsSheetPage, AccountSignInAndStoredSettingsAcrossRestart) {
  WebsiteDataDir data;
  const Json signed_out = {{"signedIn", false}, {"email", nullptr}, {"plan", nullptr}, {"minutesLeft", nullptr},
                           {"minutesIncluded", nullptr}, {"dubMinutesLeft", nullptr}, {"dubMinutesIncluded", nullptr},
                           {"periodEnd", nullptr}, {"billingUrl", nullptr}, {"billing", nullptr}};
  {
    StandIn core;
    core.answer("auth_status", signed_out);
    // The page shows this code in two groups of four: "WDJBMJHT" is awaited below as "WDJB-MJHT".
    core.answer("auth_start", {{"userCode", "WDJBMJHT"}, {"verificationUri", "https://x.invalid/"}, {"expiresIn", 900}});
    DesktopHarness h(run_windows(), "com.ulmar.omvi.test-settings-" + std::to_string(::getpid()), false, embedded_pages());
    h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
    h.run([&](desktop::Desktop& app) {
      wait_pages(app);
      ASSERT_TRUE(app.emit_to("main", "app://settings", nullptr));
      auto row = wait_in_page(app, "index.html", kAccountRow, [](const Json& j) { return contains(j, "Sign in to translate"); });
      ASSERT_TRUE(row) << "account row never loaded";
      auto dialog = evaluate_in_page(app, "index.html",
                                     "const d = document.querySelector('[role=dialog]'); return {modal: d.getAttribute('aria-modal'),"
                                     " focus: d.contains(document.activeElement)};");
      ASSERT_TRUE(dialog);
      // The attribute is read as a string, so it is compared with "true" in quotes, while `focus`
      // is a real boolean.
      EXPECT_EQ((*dialog)["modal"], "true");
      EXPECT_EQ((*dialog)["focus"], true);

      // Each outcome of a sign-in, as the core reports it.
      const std::vector<std::pair<Json, std::string>> outcomes = {
          {{{"state", "denied"}}, "Sign-in was declined"},
          {{{"state", "expired"}}, "The code expired, try again"},
          {{{"state", "approved"}, {"email", "ana@example.com"}, {"minutesLeft", 30}}, "ana@example.com"}};
      // The order matters: "denied" and "expired" must each leave a "Sign in" button behind,
      // because the next round clicks it. "approved" comes last, so no round depends on the row of
      // a signed-in account.
      for (const auto& [event, text] : outcomes) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(evaluate_in_page(app, "index.html",
                                     "[...document.querySelectorAll('[data-testid=account-row] button')].find((b) => b.textContent === 'Sign in').click(); return true;"));
        // The outcome is sent only once the code is visible, that is, while a sign-in is really
        // waiting for it.
        auto code = wait_in_page(app, "index.html", kAccountRow, [](const Json& j) { return contains(j, "WDJB-MJHT"); });
        ASSERT_TRUE(code) << "no code shown";
        ASSERT_TRUE(app.emit_to("main", "auth://status", event));
        auto after = wait_in_page(app, "index.html", kAccountRow, [&](const Json& j) { return contains(j, text); });
        EXPECT_TRUE(after) << (after ? after->dump() : "no answer");
      }

      // A setting changed in the sheet reaches the captions at once.
      ASSERT_TRUE(evaluate_in_page(app, "index.html",
                                   "document.querySelector('[role=radio][aria-label=Yellow]').click();"
                                   "[...document.querySelectorAll('.seg-ctl button')].find((b) => b.textContent === 'Small').click(); return true;"));
      // The captions page draws the style of the state it gets, live or not.
      ASSERT_TRUE(app.emit_to("main", "captions://hello", nullptr));
      // The button labelled "Small" stands for size "m", which the card carries as the class
      // "cap-m".
      auto captions = wait_in_page(app, "captions.html", "return document.querySelector('.cap').className;",
                                   [](const Json& j) { return contains(j, "cap-m"); });
      EXPECT_TRUE(captions) << "captions did not redraw with the new size";
      // Read once, without a wait: Yellow was clicked before Small in the same script, and the
      // wait above has seen the new size. Computed colours come back in the "rgb(r, g, b)" form.
      auto ink = evaluate_in_page(app, "captions.html", "return getComputedStyle(document.querySelector('.cap')).color;");
      ASSERT_TRUE(ink);
      EXPECT_EQ(*ink, "rgb(255, 216, 74)");
    });
  }
  // The same website data after a restart: the settings are still there.
  {
    StandIn core;
    core.answer("auth_status", signed_out);
    DesktopHarness h(run_windows(), "com.ulmar.omvi.test-settings2-" + std::to_string(::getpid()), false, embedded_pages());
    h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
    h.run([&](desktop::Desktop& app) {
      wait_pages(app);
      ASSERT_TRUE(app.emit_to("main", "app://settings", nullptr));
      // Nothing is clicked in this life, so the choices can only come from the stored data. The
      // second entry lists each segmented button that is on, so the comparison also fails if there
      // is one besides "Small".
      auto chosen = wait_in_page(app, "index.html",
                                 "const r = document.querySelector('[role=radio][aria-checked=true]');"
                                 "const s = [...document.querySelectorAll('.seg-ctl button.on')].map((b) => b.textContent);"
                                 "return r ? [r.getAttribute('aria-label'), s] : null;",
                                 [](const Json& j) { return j.is_array(); });
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, (Json::array({"Yellow", Json::array({"Small"})})));
    });
  }
}

// Screenshots of each page in light and dark at the windows' sizes.
TEST(PanelAndCaptionsPages, ScreenshotsLightAndDark) {
  WebsiteDataDir data;
  StandIn core;
  const std::filesystem::path dir = OMVI_SCREENSHOT_DIR;
  // Creates missing parent folders too, and does nothing when the folder already exists.
  std::filesystem::create_directories(dir);
  DesktopHarness h(run_windows(), "com.ulmar.omvi.test-shots-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages(app);
    const auto shot = [&](const char* page, const std::string& name) { page_shot(app, page, dir, name); };
    // Animations off: the pictures show the settled pages.
    set_gtk_setting(app, "gtk-enable-animations", false);
    // Both rounds use the same windows, so each must leave them as it found them for the next:
    // notice and sheet closed, the run idle and the captions' background restored.
    for (const bool dark : {false, true}) {
      const std::string tone = dark ? "-dark" : "-light";
      set_gtk_setting(app, "gtk-application-prefer-dark-theme", dark);
      for (const char* page : {"index.html", "panel.html", "captions.html"}) {
        // The setting reaches each page in its own time, so all three are waited for before the
        // first picture. The light round expects [false, true] and the dark round [true, true],
        // the second value being reduced motion.
        auto ok = wait_in_page(app, page,
                               "return [matchMedia('(prefers-color-scheme: dark)').matches,"
                               " matchMedia('(prefers-reduced-motion: reduce)').matches];",
                               [&](const Json& j) { return j == Json::array({dark, true}); });
        ASSERT_TRUE(ok);
      }
      shot("index.html", "main-home" + tone);
      ASSERT_TRUE(app.emit_to("main", "engine://event", Json{{"type", "notice"}, {"message", "Omvi 1.5.0 is ready to install"}}));
      ASSERT_TRUE(wait_in_page(app, "index.html", "return !!document.querySelector('.notice');", is_true));
      shot("index.html", "main-notice" + tone);
      ASSERT_TRUE(evaluate_in_page(app, "index.html", "document.querySelector('.notice-close')?.click(); return true;"));
      ASSERT_TRUE(app.emit_to("main", "app://settings", nullptr));
      ASSERT_TRUE(wait_in_page(app, "index.html", "return !!document.querySelector('.sheet');", is_true));
      shot("index.html", "settings-top" + tone);
      // The browser limits `scrollTop` to the largest possible value, so setting it to the full
      // height lands exactly at the end.
      ASSERT_TRUE(evaluate_in_page(app, "index.html", "const s = document.querySelector('.sheet'); s.scrollTop = s.scrollHeight; return true;"));
      shot("index.html", "settings-bottom" + tone);
      // The sheet is already open here and must stay so: the click in the next script has no `?.`
      // and throws if the sheet's button is missing.
      ASSERT_TRUE(app.emit_to("main", "app://settings", nullptr));
      ASSERT_TRUE(evaluate_in_page(app, "index.html", "document.querySelector('.sheet-head button').click(); return true;"));

      ASSERT_TRUE(wait_in_page(app, "panel.html", "return !!document.querySelector('.pn-start');", is_true));
      shot("panel.html", "panel-idle" + tone);
      shot("captions.html", "captions-idle" + tone);

      ASSERT_TRUE(app.emit_to("main", "app://toggle", nullptr));
      // The harness counts calls over the whole test, so the dark round has to wait for the second
      // start. Waiting for one would succeed at once on the light round's call, and `back()` could
      // then return the old run's id.
      const size_t starts = dark ? 2 : 1;
      ASSERT_TRUE(h.wait_command_count("main", "start_session", starts));
      const std::string run = h.command_args("main", "start_session").back()["opts"].value("runId", "");
      ASSERT_TRUE(app.emit_to("main", "engine://event", status(run, "live")));
      ASSERT_TRUE(app.emit_to("main", "engine://event", segment(run, "a", "Can we go over the contract before Friday?", 40)));
      ASSERT_TRUE(app.emit_to("main", "engine://event", segment(run, "b", "Of course, I will bring the latest draft", 22)));
      ASSERT_TRUE(wait_in_page(app, "panel.html", "return !!document.querySelector('.pn-status');", is_true));
      shot("panel.html", "panel-live" + tone);
      // Hover stays on for the three size pictures and is switched off again before the bare one.
      ASSERT_TRUE(app.emit_to("captions", "captions://hover", true));
      for (const char* size : {"m", "l", "xl"}) {
        ASSERT_TRUE(app.emit_to("main", "app://panel", Json{{"action", "captions-style"}, {"style", {{"size", size}}}}));
        // The trailing space, also added to the class list in the script, makes this match a whole
        // class name: "cap-l " is not found in a name that only begins with "cap-l", nor in
        // "cap-xl ". The "idle" test makes sure the card shows the run.
        const std::string want = std::string("cap-") + size + " ";
        ASSERT_TRUE(wait_in_page(app, "captions.html", "return document.querySelector('.cap').className + ' ';",
                                 [&](const Json& j) { return contains(j, want) && !contains(j, "idle"); }));
        shot("captions.html", std::string("captions-live-") + size + tone);
      }
      // A background of 3 is low enough for the page to give the card the class "bare".
      ASSERT_TRUE(app.emit_to("main", "app://panel", Json{{"action", "captions-style"}, {"style", {{"bg", 3}, {"size", "l"}}}}));
      ASSERT_TRUE(wait_in_page(app, "captions.html", "return document.querySelector('.cap').className;",
                               [](const Json& j) { return contains(j, "bare"); }));
      ASSERT_TRUE(app.emit_to("captions", "captions://hover", false));
      shot("captions.html", "captions-bare" + tone);
      // Restores a filled background, or the dark round would begin with the bare card.
      ASSERT_TRUE(app.emit_to("main", "app://panel", Json{{"action", "captions-style"}, {"style", {{"bg", 80}}}}));
      ASSERT_TRUE(app.emit_to("main", "app://toggle", nullptr));
      ASSERT_TRUE(app.emit_to("main", "engine://event", status(run, "idle")));
      ASSERT_TRUE(wait_in_page(app, "panel.html", "return !!document.querySelector('.pn-start');", is_true));
    }
    // GTK settings belong to the whole process, so tests that run later in it would otherwise
    // inherit the dark theme and the missing animations.
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", false);
    set_gtk_setting(app, "gtk-enable-animations", true);
  });
}

}  // namespace
}  // namespace omvi::testing

namespace omvi::testing {
namespace {

// 200 growing captions states delivered the way the bridge delivers events;
// per update, the time from delivery to the committed DOM, beside a bare
// listener that reads the same payload (the anchor), in the same page.
TEST(CaptionsPageBench, GrowingStatesCostLittleAboveABareListener) {
  WebsiteDataDir data;
  StandIn core;
  // The captions window alone is enough: the script hands states directly to the page's bridge,
  // with no main page involved.
  DesktopHarness h({window("captions", "captions.html", 780, 216, true)},
                   "com.ulmar.omvi.test-captions-bench-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "captions.html", "return !!document.querySelector('.cap');", is_true));
    // `state(n)` spreads n steps over lines of 20 and keeps the last three: n = 45 gives lines of
    // 20, 20 and 5, and n = 61 drops the first line and opens a fourth with one word. The sentence
    // has 18 words, so steps 19 and 20 of a line add none. The last 8 characters count as
    // unstable, never below zero: "we" has 0 stable ones. One state is drawn before the loop, so
    // the first draw is not measured.
    const std::string script = R"JS(
      const bridge = window.__OMVI__;
      const words = 'we can go over the contract before friday and then send it to legal for a last look'.split(' ');
      const state = (n) => {
        const segments = [];
        for (let s = 0; s * 20 < n; s++) {
          const count = Math.min(20, n - s * 20);
          const text = words.slice(0, count).join(' ');
          segments.push({id: 'seg' + s, speaker: 'them', startMs: 0, sourceLang: 'de', targetLang: 'en', source: '',
                         translation: text, stableChars: Math.max(0, text.length - 8), final: false});
        }
        return {runId: 'r', segments: segments.slice(-3), size: 'l', color: 'white', bg: 80, paused: false, live: true,
                voices: null, engine: 'live', network: null, message: null};
      };
      let anchorSeen = 0;
      const off = bridge.listen('bench://anchor', (e) => { anchorSeen += e.payload.segments.length; });
      const page = [], anchor = [], made = [];
      bridge._event('captions://state', state(1));
      for (let n = 2; n <= 201; n++) {
        const text = JSON.stringify(state(n));
        // Each delivery starts from the JSON text, as the host's event does.
        let t0 = performance.now();
        bridge._event('bench://anchor', JSON.parse(text));
        anchor.push(performance.now() - t0);
        const before = new Set(document.querySelectorAll('.cap .w'));
        t0 = performance.now();
        bridge._event('captions://state', JSON.parse(text));
        page.push(performance.now() - t0);
        made.push([...document.querySelectorAll('.cap .w')].filter((w) => !before.has(w)).length);
      }
      off();
      const sorted = (a) => [...a].sort((x, y) => x - y);
      const pct = (a, p) => sorted(a)[Math.min(a.length - 1, Math.floor(a.length * p))];
      const over = page.map((t, i) => t - anchor[i]);
      return {median: pct(over, 0.5), p95: pct(over, 0.95), pageMedian: pct(page, 0.5), anchorMedian: pct(anchor, 0.5),
              made: [...new Set(made)], words: document.querySelectorAll('.cap .w').length, anchorSeen};
    )JS";
    // All 200 rounds run in this one evaluation, hence its own time limit. Both timed spans
    // include parsing the same JSON text, so their difference leaves the page's own work. New word
    // nodes are counted by identity outside the timed spans; a word that was rebuilt with the same
    // text would count as new.
    auto result = evaluate_in_page(app, "captions.html", script, std::chrono::seconds(120));
    ASSERT_TRUE(result) << "the measure did not finish";
    // "Above anchor" is the median of the per-round differences, so it need not equal the page
    // median minus the anchor median. With 200 sorted values the median is the one at index 100
    // and p95 the one at index 190.
    std::printf("captions update: page median %.3f ms, anchor median %.3f ms, above anchor median %.3f ms, p95 %.3f ms\n",
                (*result)["pageMedian"].get<double>(), (*result)["anchorMedian"].get<double>(),
                (*result)["median"].get<double>(), (*result)["p95"].get<double>());
    // Each update adds at most one word (none once a line has all its words):
    // at most one new word node, the rest are kept.
    for (const auto& m : (*result)["made"]) EXPECT_LE(m.get<int>(), 1) << result->dump();
    // The time is a figure to read, not a check: the machine's load moves it
    // by more than the margin it would check.
    RecordProperty("above_anchor_median_ms", std::to_string((*result)["median"].get<double>()));
  });
}

}  // namespace
}  // namespace omvi::testing
