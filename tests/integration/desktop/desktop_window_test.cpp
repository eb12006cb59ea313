// The GTK desktop with real WebKit pages under Xvfb: the page bridge, events,
// the configured windows, closing and placement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shell/app_context.h"
#include "shell/managed_states.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/support/eventually.h"

namespace omvi::testing {
namespace {

using desktop::Json;

// [[...[]...]] with `depth` arrays open at once.
Json deep_array(std::size_t depth) {
  // The innermost empty array is the first level, so the loop wraps it `depth` - 1 times: a depth
  // of 3 gives [[[]]]. A depth of 0 gives [] as well.
  Json v = Json::array();
  for (std::size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

// The program's own window list with only the page swapped: labels, sizes and visibility stay the
// ones under test, while each window loads a page that can report to the harness.
std::vector<desktop::WindowConfig> context_windows_with_probe_pages() {
  auto windows = shell::build_generated_context().windows;
  for (auto& w : windows) w.page = "probe.html";
  return windows;
}

TEST(DesktopWindowTest, APageCallsCommandsAndGetsOneAnswerEach) {
  DesktopHarness h({probe_window("main"), probe_window("captions")});
  // The body runs on the driver thread. A failing ASSERT_ leaves only this lambda; the harness
  // then ends the loop, and the checks after run() are still made.
  h.run([&](desktop::Desktop&) {
    ASSERT_TRUE(h.wait_count("ready", 2));
    struct Case {
      const char* cmd;
      Json args;
      bool ok;
      Json value;
    };
    // `glass` and `Glass` show that names are case-sensitive, and 300 is above the u8 maximum of
    // 255. An unknown name is "not found", while a known command without its permission is "not
    // allowed"; the harness permits only event:emit. In the last two cases the arrays alone reach
    // the depth limit, and the argument object around them adds the level that is refused.
    const Case cases[] = {
        {"glass", {{"panes", Json::array()}, {"dark", false}}, true, nullptr},
        {"Glass", Json::object(), false, "Command Glass not found"},
        {"set_voices", {{"volume", 300}}, false,
         "invalid args `volume` for command `set_voices`: invalid value: integer `300`, expected u8"},
        {"stop_session", Json::object(), true, nullptr},  // no run: nothing to stop
        {"window.setSize", Json::object(), false, "Command window.setSize not found"},
        {"plugin:event|emit", {{"event", "test://ping"}}, false, "Command plugin:event|emit not found"},
        {"window.startDragging", Json::object(), false, "window:start-dragging not allowed on window main"},
        {"event.emit", {{"payload", 1}}, false,
         "invalid args `event` for command `event.emit`: command event.emit missing required key event"},
        // The page's argument text is read strictly, nesting included.
        {"glass", {{"panes", deep_array(desktop::kPageJsonMaxDepth)}}, false,
         "invalid args for command `glass`: nesting deeper than " + std::to_string(desktop::kPageJsonMaxDepth)},
        {"event.emit", {{"event", "test://ping"}, {"payload", deep_array(desktop::kPageJsonMaxDepth)}}, false,
         "invalid args for command `event.emit`: nesting deeper than " + std::to_string(desktop::kPageJsonMaxDepth)},
    };
    for (const auto& c : cases) {
      auto r = h.page_call("main", c.cmd, c.args);
      // page_call() returns an empty Report when its wait runs out, so the kind is checked before
      // the data is read.
      ASSERT_EQ(r.kind, "answer") << c.cmd;
      EXPECT_EQ(r.data["ok"], c.ok) << c.cmd;
      EXPECT_EQ(r.data["value"], c.value) << c.cmd;
    }
    // A page's own event reaches every page, by the command name and by the bridge's emit().
    auto sent = h.page_call("main", "event.emit", {{"event", "test://ping"}, {"payload", 5}});
    EXPECT_EQ(sent.data["ok"], true) << sent.data;
    // Both pages report the ping, the sender included. Waiting here, before the second event is
    // sent, also fixes the order of the list compared below.
    ASSERT_TRUE(h.wait_count("ping", 2));
    sent = h.page_api_call("captions", "emit", {"test://ping", 6});
    EXPECT_EQ(sent.data["ok"], true) << sent.data;
    ASSERT_TRUE(h.wait_count("ping", 4));
    std::vector<Json> pings;
    for (const auto& r : h.reports())
      if (r.kind == "ping") pings.push_back(r.data);
    EXPECT_EQ(pings, (std::vector<Json>{5, 5, 6, 6}));
    // startDragging() reaches the desktop's own command, which this harness does not allow.
    auto drag = h.page_api_call("main", "startDragging", Json::array());
    EXPECT_EQ(drag.data["ok"], false);
    EXPECT_EQ(drag.data["value"], "window:start-dragging not allowed on window main");
  });
  // Ten table cases plus the emit, the bridge emit and the drag make 13. A call answered twice
  // would raise the count.
  EXPECT_EQ(h.count("answer"), 13u) << "one answer per call";
}

TEST(DesktopWindowTest, EventsReachOneLabelOrAll) {
  DesktopHarness h({probe_window("main"), probe_window("captions"), probe_window("tab")});
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 3));
    // From a thread other than the main one, as background work does.
    ASSERT_TRUE(app.emit_to("captions", "test://ping", "one"));
    ASSERT_TRUE(app.emit("test://ping", "all"));
    // One event for captions plus one for each of the three pages makes four reports.
    ASSERT_TRUE(h.wait_count("ping", 4));
    // Each page handles its events in order, so a stray "one" would have come first.
    EXPECT_EQ(h.count("ping", "captions"), 2u);
    EXPECT_EQ(h.count("ping", "main"), 1u);
    EXPECT_EQ(h.count("ping", "tab"), 1u);
    // captions received both payloads, so the other two pages are the ones that can show whether
    // the addressed event went astray.
    for (const auto& r : h.reports())
      if (r.kind == "ping" && r.window != "captions") {
        EXPECT_EQ(r.data, "all");
      }
    EXPECT_FALSE(app.emit_to("nowhere", "test://ping", 1)) << "no such window";
    // This tests the result, not the flag inside it: an unknown label gives an error, while a
    // hidden window gives a value that is false.
    EXPECT_FALSE(app.is_visible("nowhere"));

    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(config_home && data_home) << "the test services set the XDG directories";
    EXPECT_EQ(app.config_dir()->parent_path(), std::filesystem::path(config_home));
    EXPECT_EQ(app.data_dir()->parent_path(), std::filesystem::path(data_home));
    // rfind() with position 0 can match only at the start, so this is a prefix test. The harness
    // adds the process id to the identifier, which rules out comparing the whole name.
    EXPECT_EQ(app.config_dir()->filename().string().rfind("com.ulmar.omvi", 0), 0u);

    EXPECT_FALSE(app.open_uri("omvi-no-such-scheme:nothing")) << "no handler: an error, never a shell";
  });
}

TEST(DesktopWindowTest, ConfiguredWindowsStartHiddenAndMainHidesOnClose) {
  DesktopHarness h(context_windows_with_probe_pages());
  h.run([&](desktop::Desktop& app) {
    // Hidden windows load their pages too, so all eight report although none is on the screen.
    ASSERT_TRUE(h.wait_count("ready", 8));
    const auto labels = app.window_labels();
    EXPECT_EQ(labels.size(), 8u);
    EXPECT_FALSE(app.has_window("player"));
    for (const auto& label : labels) {
      auto visible = app.is_visible(label);
      ASSERT_TRUE(visible) << label;
      EXPECT_FALSE(*visible) << label << " is shown at start";
    }
    EXPECT_EQ(*app.inner_size("main"), (desktop::PhysicalSize{880, 560}));
    EXPECT_EQ(*app.inner_size("captions"), (desktop::PhysicalSize{780, 216}));
    EXPECT_EQ(*app.inner_size("tab"), (desktop::PhysicalSize{36, 76}));

    // main starts hidden, so it has to be shown first; otherwise the visibility check after
    // closing would pass without proving anything.
    ASSERT_TRUE(app.show("main"));
    ASSERT_TRUE(app.close_window("main"));
    EXPECT_TRUE(app.has_window("main")) << "closing main only hides it";
    EXPECT_FALSE(*app.is_visible("main"));

    ASSERT_TRUE(app.close_window("hint"));
    EXPECT_FALSE(app.has_window("hint")) << "other windows close normally";

    // A window made at run time.
    auto player = probe_window("player");
    ASSERT_TRUE(app.create_window(player));
    EXPECT_TRUE(app.has_window("player"));
    // The same configuration is used again on purpose: a label already in use must make the call
    // fail, not replace the window.
    EXPECT_FALSE(app.create_window(player)) << "labels are unique";
  });
}

TEST(DesktopWindowTest, ToggleCaptionsPlacesTheWindowOnTheScreen) {
  DesktopHarness h(context_windows_with_probe_pages());
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 8));
    auto monitors = app.monitors();
    ASSERT_TRUE(monitors && monitors->size() == 1);
    ASSERT_EQ((*monitors)[0].bounds, (desktop::PhysicalRect{0, 0, 1920, 1080})) << "the test screen";

    auto r = h.page_call("captions", "toggle_captions", {{"show", true}});
    ASSERT_EQ(r.data["ok"], true) << r.data;
    EXPECT_TRUE(*app.is_visible("captions"));
    // captions is 780 x 216, so x is (1920 - 780) / 2 = 570, centred; y 756 leaves 1080 - 756 -
    // 216 = 108 pixels below the window.
    EXPECT_EQ(*app.outer_position("captions"), (desktop::PhysicalPosition{570, 756}));

    // Without `show` the command flips the current state, and the window is visible at this point,
    // so it hides.
    r = h.page_call("captions", "toggle_captions", Json::object());
    ASSERT_EQ(r.data["ok"], true) << r.data;
    EXPECT_FALSE(*app.is_visible("captions"));
  });
}

TEST(DesktopWindowTest, PagesStayOnTheirOriginAndLoadOwnAssets) {
  DesktopHarness h({probe_window("main")});
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 1));
    ASSERT_TRUE(app.emit_to("main", "test://fetch", "omvi://localhost/probe.html"));
    ASSERT_TRUE(h.wait_count("fetched", 1));
    // With a single page that has reported ready before, the newest report is the fetched one.
    EXPECT_TRUE(h.reports().back().data.is_number()) << h.reports().back().data;

    ASSERT_TRUE(app.emit_to("main", "test://navigate", "https://example.invalid/"));
    // The page is still ours and still answered.
    auto r = h.page_call("main", "glass", {{"panes", Json::array()}, {"dark", true}});
    EXPECT_EQ(r.data["ok"], true);
    // A probe page that had been loaded again would have reported ready a second time. The
    // answered call above shows that the page is still there.
    EXPECT_EQ(h.count("ready"), 1u);
  });
}

}  // namespace
}  // namespace omvi::testing

namespace omvi::testing {
namespace {

TEST(DesktopWindowTest, SetupShowsMainAfterItsDelayAndClosingThePlayerStopsDubbing) {
  // Declared before the harness so that it is destroyed after it: the states hold a plain pointer
  // to this clock, and the harness destructor joins the fallback thread that waits on it.
  core::ManualClock clock;
  DesktopHarness h(context_windows_with_probe_pages(), "com.ulmar.omvi.test-setup-" + std::to_string(::getpid()),
                   /*with_setup=*/true);
  // Registered before run(), because the setup hook runs when the loop starts and must find this
  // clock by then.
  h.app().states().manage(std::make_shared<core::Clock*>(&clock));
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 8));
    EXPECT_FALSE(*app.is_visible("main"));
    // The fallback thread may start sleeping after any advance; keep moving the clock until main shows.
    const bool shown = eventually([&] {
      // Each pass moves the clock by the whole delay, so a single pass after the thread has begun
      // to sleep is enough to wake it.
      clock.advance(shell::kStartupFallbackDelay);
      return *app.is_visible("main");
    });
    EXPECT_TRUE(shown) << "main is shown when the page never says it is ready";

    // Counts the stop requests and returns at once. The counter is atomic because the driver
    // thread polls it while another thread may be raising it.
    struct Job final : shell::DubJobHandle {
      std::atomic<int> stops{0};
      void stop_and_wait() override { ++stops; }
    };
    auto job = std::make_shared<Job>();
    ASSERT_TRUE(app.create_window(probe_window("player")));
    {
      // The braces release job_mutex before the window is closed, so whatever stops the job is not
      // kept waiting for this thread.
      auto& dub = app.states().get<shell::DubState>();
      std::lock_guard lock(dub.job_mutex);
      dub.job = job;
    }
    ASSERT_TRUE(app.close_window("player"));
    EXPECT_FALSE(app.has_window("player"));
    // The stop may come after close_window() has returned, so it is polled for; the next line then
    // checks that it came exactly once.
    EXPECT_TRUE(eventually([&] { return job->stops > 0; }));
    EXPECT_EQ(job->stops, 1) << "destroying the player stops its dubbing job";
  });
}

}  // namespace
}  // namespace omvi::testing

namespace omvi::testing {
namespace {

TEST(DesktopWindowTest, TheLoopEndsWithTheCodeAskedForAndLaterMainThreadWorkFailsFast) {
  DesktopHarness h({probe_window("main")});
  std::atomic<bool> late_ran{false};
  // Both late variables start with the opposite of what is expected: true here, and a result that
  // holds a value below. If the driver left early, the checks after run() would fail instead of
  // passing by accident.
  bool late_result = true;
  desktop::DesktopResult<bool> late_query = false;
  const int code = h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 1));
    bool ran = false;
    // run_on_main() returns only after the task has run, which is why a local captured by
    // reference can be read on the next line.
    EXPECT_TRUE(app.run_on_main([&] { ran = app.is_main_thread(); }));
    EXPECT_TRUE(ran);
    // The harness calls exit(0) after the driver only when the desktop is not quitting yet, so the
    // 7 is kept. The calls that follow must return an error at once, as no loop is left to serve
    // them.
    app.exit(7);
    late_result = app.run_on_main([&] { late_ran = true; });
    late_query = app.is_visible("main");
  });
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(late_result);
  EXPECT_FALSE(late_ran);
  ASSERT_FALSE(late_query);
  EXPECT_EQ(late_query.error(), desktop::kShuttingDown);
  EXPECT_FALSE(h.app().restart_requested());
}

TEST(DesktopWindowTest, RestartIsRemembered) {
  DesktopHarness h({probe_window("main")});
  // No page is waited for: the restart alone ends the loop. Its code is 0, like a plain exit, so
  // the remembered flag is what tells the two apart.
  const int code = h.run([&](desktop::Desktop& app) { app.restart(); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(h.app().restart_requested());
}

}  // namespace
}  // namespace omvi::testing
