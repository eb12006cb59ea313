/*
 * Tests the tray menu, the quit sequence and the setup steps inside the test process, with a
 * recording tray managed in the app's states. Each test enters through a shell function, a page
 * command or the click callback the tray was given, then reads the outcome from the menu handles,
 * the fake's windows, the emitted events or the exit code. The quit tests put a real runtime under
 * the task runner, so they wait with eventually() and guard the recorded order with a mutex. Time
 * comes from manual clocks where a bound or delay matters, and whatever uses such a clock must
 * stop before the clock is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "analytics/analytics.h"
#include "core/build_info.h"
#include "core/file_io.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "session/speak_for_me.h"
#include "shell/hover_tracker.h"
#include "shell/managed_states.h"
#include "shell/quit.h"
#include "shell/tray.h"
#include "tests/integration/desktop/shell_test_fixture.h"
#include "tests/support/eventually.h"

namespace omvi::testing {
namespace {

using namespace std::chrono_literals;

// A tray that records what it was asked to build and lets the test click.
class RecordingTray final : public desktop::Tray {
 public:
  // build() hands the shell the same objects it keeps in `handles`, so a text or accelerator set
  // by the shell can be read by the test straight away.
  struct Item final : desktop::TrayMenuItem {
    std::string text;
    std::optional<std::string> accelerator;
    Result<void, std::string> set_text(const std::string& t) override {
      text = t;
      return {};
    }
    // No value clears the accelerator. A string without '+' is refused and leaves the earlier one
    // in place, so "Control+Shift+KeyT" is taken and "KeyT" alone is an error.
    Result<void, std::string> set_accelerator(const std::optional<std::string>& a) override {
      if (a && a->find('+') == std::string::npos) return unexpected(std::string("not an accelerator"));
      accelerator = a;
      return {};
    }
  };

  // When set, build() returns this as its error before it touches the tooltip, the click callback
  // or the handles.
  std::optional<std::string> fail;
  std::vector<Item> built;
  // One element per menu item, null for a separator, so indices match the menu: 0 is toggle, 1
  // captions, 2 the null separator, 3 panel, 4 settings, 5 quit. build() appends, so these indices
  // hold for the first build only.
  std::vector<std::shared_ptr<Item>> handles;
  std::string tooltip;
  // Empty until build() has succeeded; a test must build the tray before it clicks.
  std::function<void(const std::string&)> click;

  Result<std::vector<std::shared_ptr<desktop::TrayMenuItem>>, std::string> build(
      const std::vector<desktop::Tray::Item>& items, const std::string& tip,
      std::function<void(const std::string&)> on_click) override {
    if (fail) return unexpected(*fail);
    tooltip = tip;
    click = std::move(on_click);
    std::vector<std::shared_ptr<desktop::TrayMenuItem>> out;
    for (const auto& i : items) {
      if (i.separator) {
        handles.push_back(nullptr);
        out.push_back(nullptr);
        continue;
      }
      auto h = std::make_shared<Item>();
      h->text = i.text;
      h->accelerator = i.accelerator;
      handles.push_back(h);
      out.push_back(h);
    }
    return out;
  }
};

class TrayTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The conversion makes the managed type the interface desktop::Tray, while the test keeps its
    // own pointer to the same object for the recorded fields.
    app.states().manage(std::shared_ptr<desktop::Tray>(tray));
  }
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
};

TEST_F(TrayTest, MenuHasSixEntriesAndTheHandlesAreManaged) {
  ASSERT_TRUE(shell::build_tray(app));
  EXPECT_EQ(tray->tooltip, "Omvi");
  const auto items = shell::tray_menu_items();
  ASSERT_EQ(items.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want{
      {"toggle", "Start translating"}, {"captions", "Show captions"}, {"", ""},
      {"panel", "Show panel"},         {"settings", "Settings\u2026"}, {"quit", "Quit"}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(items[i].id, want[i].first);
    EXPECT_EQ(items[i].text, want[i].second);
    EXPECT_EQ(items[i].separator, i == 2);
  }
  EXPECT_EQ(items[5].accelerator, "CmdOrCtrl+Q");
  EXPECT_FALSE(items[0].accelerator) << "no shortcut until one is set";
  // These compare pointers: the shell has to keep the very handles build() returned, or later text
  // changes would not reach the menu.
  EXPECT_EQ(app.states().get<shell::ToggleItem>().item, tray->handles[0]);
  EXPECT_EQ(app.states().get<shell::TrayItems>().captions, tray->handles[1]);
  EXPECT_EQ(app.states().get<shell::TrayItems>().panel, tray->handles[3]);
}

TEST_F(TrayTest, TrayStateSetsBothTextsAndOneArgumentChangesNothing) {
  EXPECT_TRUE(call("tray_state", R"({"live":true,"captions":true})").ok) << "before the tray: null, nothing to change";
  ASSERT_TRUE(shell::build_tray(app));
  struct Case {
    const char* args;
    bool ok;
    const char* toggle;
    const char* captions;
  };
  // The rows run in order on one tray, so a refused row expects the texts of the row before it.
  // Row three asks for live without captions: the toggle stays "Start translating", which shows
  // that both arguments are checked before either text is set. In row four the number 1 does not
  // pass for a boolean.
  const Case cases[] = {
      {R"({"live":true,"captions":false})", true, "Stop translating", "Show captions"},
      {R"({"live":false,"captions":true})", true, "Start translating", "Hide captions"},
      {R"({"live":true})", false, "Start translating", "Hide captions"},
      {R"({"live":true,"captions":1})", false, "Start translating", "Hide captions"},
      {R"({"live":true,"captions":true})", true, "Stop translating", "Hide captions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("tray_state", c.args).ok, c.ok) << c.args;
    EXPECT_EQ(tray->handles[0]->text, c.toggle) << c.args;
    EXPECT_EQ(tray->handles[1]->text, c.captions) << c.args;
  }
}

TEST_F(TrayTest, ClicksEmitToThePagesAndSettingsDependsOnTheIntro) {
  ASSERT_TRUE(shell::build_tray(app));
  window("main", false, 0, 0, 880, 560);
  window("intro", true, 0, 0, 1280, 800);
  tray->click("toggle");
  tray->click("captions");
  tray->click("settings");
  tray->click("nothing");
  auto emitted = app.emitted();
  // Four clicks give two events: settings emits nothing while the intro is visible, and an unknown
  // id is ignored.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "app://toggle");
  EXPECT_EQ(emitted[0].label, "") << "to every window";
  EXPECT_EQ(emitted[0].payload, nullptr);
  EXPECT_EQ(emitted[1].event, "app://captions");
  EXPECT_FALSE(app.windows["main"].visible) << "settings with the intro visible only raises the intro";

  app.windows["intro"].visible = false;
  tray->click("settings");
  EXPECT_TRUE(app.windows["main"].visible);
  EXPECT_EQ(app.emitted().back().event, "app://settings");
}

TEST_F(TrayTest, TheGlobalShortcutBecomesTheToggleAccelerator) {
  ASSERT_TRUE(shell::build_tray(app));
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut":"Control+Shift+KeyT"})").ok);
  EXPECT_EQ(tray->handles[0]->accelerator, "Control+Shift+KeyT");
  // The empty shortcut has to reach the tray as no value. Passed on as a string it would have no
  // '+', the recording tray would refuse it and the old accelerator would remain.
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut":""})").ok);
  EXPECT_FALSE(tray->handles[0]->accelerator);
  EXPECT_EQ(tray->handles[5]->accelerator, "CmdOrCtrl+Q");
}

// ---- quit

class QuitTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    real_runner = shell::make_runtime_task_runner(runtime);
    app.states().get<shell::CommandServices>().runner = real_runner;
    // Only a pointer to the clock is managed; the fixture owns the clock, so TearDown() has to end
    // the tasks that wait on it.
    app.states().manage(std::make_shared<core::Clock*>(&clock));
  }
  // The tasks are ended here and not left to the destructors: `order` and `mutex` are declared
  // after `runtime`, so they are destroyed first, while a recorded step may still use them.
  void TearDown() override {
    real_runner->shut_down();
    runtime.shutdown();
  }

  // A step that records its name and ends at once.
  std::function<boost::asio::awaitable<void>()> records(const char* name) {
    // A coroutine lambda's captures live in the closure and not in the coroutine frame, so the
    // function object must stay alive until its step has ended.
    return [this, name]() -> boost::asio::awaitable<void> {
      std::lock_guard l(mutex);
      order.push_back(name);
      co_return;
    };
  }

  core::ManualClock clock;
  core::Runtime runtime{core::null_log_sink()};
  std::shared_ptr<shell::TaskRunner> real_runner;
  std::mutex mutex;
  std::vector<std::string> order;
};

TEST_F(QuitTest, StopsRunDubbingAndSpeakForMeInOrderThenExitsWithZero) {
  shell::QuitSteps steps;
  steps.stop_run = records("run");
  steps.stop_dubbing = records("dubbing");
  steps.stop_talk = records("speak for me");
  app.states().manage(std::make_shared<shell::QuitSteps>(steps));
  ASSERT_TRUE(shell::build_tray(app));
  tray->click("quit");
  ASSERT_TRUE(eventually([&] { return app.is_quitting(); }));
  EXPECT_EQ(app.exit_code, 0);
  std::lock_guard l(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"run", "dubbing", "speak for me"}));
}

TEST_F(QuitTest, TheDefaultStepsEndRealWorkAndASecondQuitIsHarmless) {
  // A Speak-for-me task that ends when asked, and a dubbing job.
  auto& talk = app.states().get<session::TalkState>();
  // The first channel carries the quit's request to the task, the second the task's report that it
  // has ended.
  auto [stop_tx, stop_rx] = core::make_oneshot<bool>();
  auto [done_tx, done_rx] = core::make_oneshot<std::monostate>();
  // The 30 s limit is real time and bounds the wait if no stop request comes, so that the join
  // below cannot wait for ever.
  std::thread talk_task([rx = std::move(stop_rx), tx = std::move(done_tx)]() mutable {
    (void)rx.recv_for(30s);
    tx.send({});
  });
  {
    // The lock is held for this block only; the quit needs it to take the task out.
    auto slot = talk.running.try_lock();
    ASSERT_TRUE(slot);
    **slot = session::TalkTask{std::move(stop_tx), std::move(done_rx)};
  }
  struct Job final : shell::DubJobHandle {
    std::atomic<int> stops{0};
    void stop_and_wait() override { ++stops; }
  };
  auto job = std::make_shared<Job>();
  app.states().get<shell::DubState>().job = job;

  shell::on_tray_menu_event(app, "quit");
  shell::on_tray_menu_event(app, "quit");
  ASSERT_TRUE(eventually([&] { return app.is_quitting(); }));
  talk_task.join();
  EXPECT_EQ(job->stops, 1) << "the job is taken out once";
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(eventually([&] {
    // A slot that is locked at this moment counts as not yet empty, and the check is simply tried
    // again.
    auto slot = talk.running.try_lock();
    return slot && !**slot;
  })) << "the talk task was taken out";
  // The second quit runs once the first lets go of the start lock, finds
  // nothing left to stop and ends too, with the clock never moved.
  EXPECT_TRUE(eventually([&] { return runtime.num_tasks() == 0; })) << "the second quit did not end";
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(QuitTest, AHungStopStillEndsTheProgram) {
  // Both ends are shared between the test and the coroutine, so the receiver stays parked until
  // the test itself sends.
  auto hang = std::make_shared<std::pair<core::OneShotSender<bool>, core::OneShotReceiver<bool>>>(core::make_oneshot<bool>());
  auto hang_ended = std::make_shared<std::atomic<bool>>(false);
  shell::QuitSteps steps;
  steps.stop_run = [hang, hang_ended]() -> boost::asio::awaitable<void> {
    (void)co_await hang->second.recv();
    *hang_ended = true;
  };
  steps.stop_dubbing = records("dubbing");
  steps.stop_talk = records("speak for me");
  app.states().manage(std::make_shared<shell::QuitSteps>(steps));
  shell::on_tray_menu_event(app, "quit");
  // The quit task waits on the run's bound; move the clock once it does.
  ASSERT_TRUE(eventually([&] { return clock.waiters() > 0; }));
  EXPECT_FALSE(app.is_quitting());
  // The local `steps` has the same bound as the managed copy. Advancing by exactly that much ends
  // the wait on the run; the two later stops finish without the clock moving.
  clock.advance(steps.run_bound);
  ASSERT_TRUE(eventually([&] { return app.is_quitting(); }));
  EXPECT_EQ(app.exit_code, 0);
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"dubbing", "speak for me"})) << "the later stops still ran";
  }
  // The program leaves a stop that really hangs behind, parked wherever it
  // waits; this one is let go, so that its late end is seen to disturb
  // nothing and its frames do not outlive the test.
  hang->first.send(true);
  EXPECT_TRUE(eventually([&] { return hang_ended->load(); }));
}

// The runtime shuts down while a quit waits on its first stop (the program
// is ending anyway): the quit ends there, and the stops after it do not run.
TEST_F(QuitTest, AQuitCancelledByTheRuntimesShutdownEndsBeforeItsNextStop) {
  auto hang = std::make_shared<std::pair<core::OneShotSender<bool>, core::OneShotReceiver<bool>>>(core::make_oneshot<bool>());
  shell::QuitSteps steps;
  steps.stop_run = [hang]() -> boost::asio::awaitable<void> { (void)co_await hang->second.recv(); };
  steps.stop_dubbing = records("dubbing");
  steps.stop_talk = records("speak for me");
  app.states().manage(std::make_shared<shell::QuitSteps>(steps));
  shell::on_tray_menu_event(app, "quit");
  // Without this wait the shutdown could come before the quit had reached its first stop, and the
  // empty order would prove nothing.
  ASSERT_TRUE(eventually([&] { return clock.waiters() > 0; }));
  // TearDown() shuts both down again, so the runner and the runtime must each accept a second
  // shutdown.
  real_runner->shut_down();
  // The hung stop stays parked, so the workers wait out the grace.
  runtime.shutdown(100ms);
  EXPECT_EQ(runtime.num_tasks(), 0u) << "the quit ended";
  EXPECT_FALSE(app.is_quitting()) << "no exit asked for by a cancelled quit";
  std::lock_guard l(mutex);
  // GoogleTest evaluates the streamed message only on failure, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(order.empty()) << "a later stop ran: " << order.front();
}

TEST_F(QuitTest, WithoutARunnerTheProgramEndsAtOnce) {
  real_runner->shut_down();
  shell::on_tray_menu_event(app, "quit");
  // Checked without eventually(): the exit must have been asked for by the time the menu event
  // returns.
  EXPECT_TRUE(app.is_quitting());
  EXPECT_EQ(app.exit_code, 0);
}

// ---- setup

// Setup with the analytics record, writing under a private XDG_CONFIG_HOME.
class SetupTest : public TrayTest {
 protected:
  // The variable is replaced before the base fixture starts, so that nothing set up there sees the
  // user's directory. The old value is copied because setenv() may invalidate the pointer from
  // getenv().
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_home = old;
    ::setenv("XDG_CONFIG_HOME", (config.path() / "xdg").c_str(), 1);
    TrayTest::SetUp();
    app.config_path = config.path() / "xdg" / std::string(core::kAppIdentifier);
    app.states().manage(
        std::make_shared<analytics::Analytics>(analytics::analytics_config_from_build(), core::null_log_sink()));
  }
  void TearDown() override {
    // The environment outlives the test, so a variable that was unset before is removed again
    // rather than left empty.
    old_config_home ? ::setenv("XDG_CONFIG_HOME", old_config_home->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  }
  std::optional<std::string> old_config_home;
};

TEST_F(SetupTest, ATrayFailureEndsSetupBeforeAnythingElseStarts) {
  tray->fail = "the tray icon does not decode";
  // With the directory in place, a missing analytics.json cannot be put down to a failed write.
  std::filesystem::create_directories(app.config_path);
  auto r = shell::setup_app(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the tray icon does not decode");
  EXPECT_FALSE(std::filesystem::exists(app.config_path / "analytics.json")) << "analytics did not start";
  EXPECT_FALSE(app.states().try_get<shell::HoverTracker>());
  EXPECT_FALSE(app.states().try_get<shell::StartupFallback>());
  EXPECT_FALSE(app.states().try_get<shell::ToggleItem>());
}

TEST_F(SetupTest, StepsRunInOrderAndThePendingHintIsPickedUp) {
  std::vector<std::string> names;
  for (const auto& s : shell::setup_steps()) names.emplace_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default microphone", "tray", "analytics", "update task", "tab hint",
                                             "hover tracker", "lowered volumes", "overlays", "start-up fallback"}));
  std::filesystem::create_directories(app.config_path);
  ASSERT_TRUE(core::write_file_atomic(app.config_path / "tab-hint", ""));
  core::ManualClock manual;
  // This clock is never advanced, so the start-up fallback's delay does not run out during the
  // test.
  app.states().manage(std::make_shared<core::Clock*>(&manual));
  ASSERT_TRUE(shell::setup_app(app));
  EXPECT_TRUE(flags().tab_hint_pending);
  EXPECT_TRUE(app.states().try_get<shell::ToggleItem>());
  EXPECT_TRUE(app.states().try_get<shell::HoverTracker>());
  EXPECT_TRUE(std::filesystem::exists(app.config_path / "analytics.json"));
  // `manual` is a local that the setup threads may be waiting on, so they are stopped before it
  // goes out of scope.
  shell::stop_setup_threads(app);
}

TEST_F(SetupTest, TheFallbackShowsMainFiveSecondsAfterSetupUnlessThePageWasReady) {
  for (const bool ready : {false, true}) {
    // Each pass has its own desktop, so states and threads of the first do not carry over to the
    // second.
    FakeDesktop desktop;
    desktop.config_path = app.config_path;
    shell::register_states(desktop.states());
    core::ManualClock manual;
    desktop.states().manage(std::make_shared<core::Clock*>(&manual));
    desktop.windows["main"] = {};
    desktop.windows["tab"] = {};
    ASSERT_TRUE(shell::setup_app(desktop));
    // Only the fallback touches the fake's windows from here on.
    desktop.states().get<shell::HoverTracker>().thread = {};  // stops and joins
    // Set after setup but before the clock moves: the fallback has to look at the flag when its
    // delay ends, not when it starts.
    if (ready) desktop.states().get<shell::ShellFlags>().ready_seen = true;
    manual.advance(shell::kStartupFallbackDelay - 1ms);
    auto& fallback = desktop.states().get<shell::StartupFallback>();
    EXPECT_FALSE(fallback.thread.finished());
    manual.advance(1ms);
    // The wait is for the thread's end and not for the window, because in the ready pass main
    // stays hidden and looks the same before and after the decision.
    ASSERT_TRUE(eventually([&] { return fallback.thread.finished(); }));
    EXPECT_EQ(desktop.windows["main"].visible, !ready) << (ready ? "ready" : "never ready");
    EXPECT_FALSE(desktop.windows["tab"].visible) << "the fallback does not show the tab";
    shell::stop_setup_threads(desktop);
  }
}

}  // namespace
}  // namespace omvi::testing
