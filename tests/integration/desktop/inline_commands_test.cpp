/*
 * Runs the shell's commands, window events and shortcut handler against a fake desktop, then
 * checks the answers, the window states, the emitted events and the shared flags. The fixture
 * registers the states and the command services before a test body runs. Commands go through
 * call(), which drains the manual task runner before it reads the answer, so replies given from
 * queued tasks are in by then. Tests reach the commands' own state objects through app.states(),
 * both to set up a situation and to inspect what came of it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/app_run.h"
#include "shell/command_table.h"
#include "shell/managed_states.h"
#include "shell/shell_flags.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"

namespace omvi::testing {
namespace {

using json = desktop::Json;

// A credential store holding one fixed entry (the real one is tested against
// the keyring in platform/secret).
class FixedStore final : public account::CredentialStore {
 public:
  // Tests set these two directly between calls. An empty optional means that nothing is stored,
  // which load() reports as a success and not as an error.
  std::optional<std::string> entry;
  bool fail = false;
  // The failure is tested before the entry, so a failing store hides even a valid session. The
  // time-out is ignored because nothing here blocks.
  Result<std::optional<std::string>, std::string> load(std::chrono::milliseconds) override {
    if (fail) return unexpected(std::string("locked"));
    return entry;
  }
  Result<void, std::string> store(const std::string& s, std::chrono::milliseconds) override {
    entry = s;
    return {};
  }
  Result<void, std::string> clear(std::chrono::milliseconds) override {
    entry.reset();
    return {};
  }
};

class InlineCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ULMAR_TRANSLATION_KEY");
    // Has to happen before a test body runs, since the tests take references to ShellFlags,
    // RegisteredShortcut and DubState with get().
    shell::register_states(app.states());
    // The fixture and the managed states share this one object, so a test that replaces
    // services->list_mics changes what later commands use.
    services = std::make_shared<shell::CommandServices>(shell::CommandServices{runner, store, nullptr});
    app.states().manage(services);
  }
  // The environment belongs to the whole process, so a key left behind would reach tests of other
  // fixtures too.
  void TearDown() override { ::unsetenv("ULMAR_TRANSLATION_KEY"); }

  // Starts the command, then runs the queued tasks, so that an answer given from a task has
  // arrived before it is counted. Exactly one answer is required: a command that stays silent or
  // answers twice fails here under its own name. The answer is returned as a copy because the Call
  // ends with this function.
  Answer call(const std::string& name, const std::string& args = "{}") {
    Call c(app, name, args);
    runner->run_all();
    EXPECT_EQ(c.answer->count, 1) << name;
    return *c.answer;
  }

  FakeDesktop app;
  std::shared_ptr<ManualTaskRunner> runner = std::make_shared<ManualTaskRunner>();
  std::shared_ptr<FixedStore> store = std::make_shared<FixedStore>();
  std::shared_ptr<shell::CommandServices> services;
};

TEST_F(InlineCommandsTest, ToggleCaptionsPlacesAHiddenWindowAboveTheBottomAndNeverMovesAVisibleOne) {
  EXPECT_TRUE(call("toggle_captions", R"({"show":true})").ok) << "no captions window: null";
  app.windows["captions"] = {false, false, {5, 5}, {780, 216}};
  app.states().get<shell::ShellFlags>().captions_at_top = true;

  auto shown = call("toggle_captions", R"({"show":true})");
  ASSERT_TRUE(shown.ok) << shown.value;
  // The window is centred across a width of 1920: (1920 - 780) / 2 = 570. Its lower edge is at 756
  // + 216 = 972, so it ends above the bottom of the screen.
  EXPECT_EQ(app.windows["captions"].position, (desktop::PhysicalPosition{570, 756}));
  EXPECT_TRUE(app.windows["captions"].visible);
  EXPECT_TRUE(app.windows["captions"].on_top);
  // captions_at_top was set by hand above, so placing the window at the bottom has to clear it and
  // tell the page with a payload of false.
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].label, "captions");
  EXPECT_EQ(app.emitted()[0].event, "captions://top");
  EXPECT_EQ(app.emitted()[0].payload, false);

  // The window is visible by now, so another show must keep this position and only put the window
  // back on top.
  app.windows["captions"].position = {10, 20};
  app.windows["captions"].on_top = false;
  ASSERT_TRUE(call("toggle_captions", R"({"show":true})").ok);
  EXPECT_EQ(app.windows["captions"].position, (desktop::PhysicalPosition{10, 20})) << "a visible window stays put";
  EXPECT_TRUE(app.windows["captions"].on_top);

  ASSERT_TRUE(call("toggle_captions").ok);  // absent: flips
  EXPECT_FALSE(app.windows["captions"].visible);
  // An explicit null counts as absent. The call before hid the window, so this flip shows it
  // again.
  ASSERT_TRUE(call("toggle_captions", R"({"show":null})").ok);
  EXPECT_TRUE(app.windows["captions"].visible);
  EXPECT_EQ(app.emitted().size(), 1u) << "captions://top only when the flag was set";
}

TEST_F(InlineCommandsTest, TabDragMovesByTheTotalTravelFromTheOrigin) {
  EXPECT_TRUE(call("tab_drag", R"({"dx":10,"dy":0})").ok) << "before any start: nothing moves";

  auto& flags = app.states().get<shell::ShellFlags>();
  flags.tab_hint_pending = true;
  ASSERT_TRUE(call("tab_drag_start").ok);
  EXPECT_TRUE(flags.dock_dragging);
  EXPECT_FALSE(flags.tab_hint_pending) << "the hint is dismissed even without a tab";
  // There is still no tab window and so no origin to move from; the move is accepted without
  // effect.
  EXPECT_TRUE(call("tab_drag", R"({"dx":10,"dy":0})").ok);

  app.windows["tab"] = {true, true, {1884, 500}, {36, 76}};
  // The open panel's right edge is at 1480 + 396 = 1876, 8 pixels left of the tab. The drag has to
  // hide this window and clear panel_open together, or the flag and the window would disagree.
  app.windows["panel"] = {true, true, {1480, 300}, {396, 680}};
  flags.panel_open = true;
  ASSERT_TRUE(call("tab_drag_start").ok);
  ASSERT_TRUE(call("tab_drag", R"({"dx":10,"dy":0})").ok);
  // dx and dy are totals since the start, not steps since the last call: 1884 + 20 = 1904 and 500
  // - 5 = 495. Adding up both calls would wrongly give x = 1914.
  ASSERT_TRUE(call("tab_drag", R"({"dx":20,"dy":-5})").ok);
  EXPECT_EQ(app.windows["tab"].position, (desktop::PhysicalPosition{1904, 495}));
  EXPECT_FALSE(app.windows["panel"].visible);
  EXPECT_FALSE(flags.panel_open);
  // The drag also records where the tab has got to, so this holds the end of the travel and not
  // the origin.
  const auto last = flags.last_tab_position.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->x, 1904);
}

TEST_F(InlineCommandsTest, GlobalShortcutIsRegisteredReplacedAndReleased) {
  auto& shortcuts = app.shortcuts();
  auto& registered = app.states().get<shell::RegisteredShortcut>();
  auto t = *desktop::parse_accelerator("Control+Shift+KeyT");
  auto y = *desktop::parse_accelerator("Control+Alt+KeyY");

  EXPECT_EQ(call("set_global_shortcut", R"({"shortcut":"Control+Shift+Nope"})").value, "That shortcut can't be used");
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut":"Control+Shift+KeyT"})").ok);
  EXPECT_TRUE(shortcuts.is_registered(t));
  // Modifier order, letter case and the short key name make no difference, so this text means t
  // again. The command must not take its own registration for one held by another program.
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut":"shift+control+t"})").ok) << "the same one again";
  EXPECT_TRUE(shortcuts.is_registered(t));

  ASSERT_TRUE(shortcuts.register_shortcut(y));  // another program holds it
  auto refused = call("set_global_shortcut", R"({"shortcut":"Control+Alt+KeyY"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Another app is using that shortcut");
  EXPECT_TRUE(shortcuts.is_registered(t)) << "the old shortcut stays";
  // After a refusal the recorded shortcut still has to agree with the one that is really held.
  EXPECT_EQ(registered.current, t);
  ASSERT_TRUE(shortcuts.unregister_shortcut(y));

  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut":"Control+Alt+KeyY"})").ok);
  EXPECT_FALSE(shortcuts.is_registered(t));
  EXPECT_TRUE(shortcuts.is_registered(y));
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut":""})").ok) << "empty text releases it";
  EXPECT_FALSE(shortcuts.is_registered(y));
  EXPECT_FALSE(registered.current);

  // Once unusable is set, even null, which asks for no shortcut at all, gets an error.
  registered.unusable = true;
  EXPECT_EQ(call("set_global_shortcut", R"({"shortcut":null})").value, "Couldn't change the shortcut");
}

TEST_F(InlineCommandsTest, CapabilitiesNameTheCredential) {
  struct Case {
    const char* key;  // null: unset
    std::optional<std::string> stored;
    bool store_fails;
    json expected;
  };
  // expires_at counts seconds since 1970: 4102444800 is the start of the year 2100, while 1 in the
  // next text is long past.
  const std::string live = R"({"session_token":"s","expires_at":4102444800,"web_url":"https://ulmar.test"})";
  const std::string expired = R"({"session_token":"s","expires_at":1,"web_url":"https://ulmar.test"})";
  // remoteEngine is true in just the rows that name a credential. A key of one space still counts
  // as a key, but bytes that are not valid UTF-8 do not. An expired session and a failing store
  // both end in a null credential, with the command itself still succeeding.
  const Case cases[] = {
      {" ", std::nullopt, false, json{{"remoteEngine", true}, {"credential", "key"}, {"virtualMic", false}, {"platform", "linux"}}},
      {"", live, false, json{{"remoteEngine", true}, {"credential", "account"}, {"virtualMic", false}, {"platform", "linux"}}},
      {nullptr, expired, false, json{{"remoteEngine", false}, {"credential", nullptr}, {"virtualMic", false}, {"platform", "linux"}}},
      {nullptr, std::nullopt, false, json{{"remoteEngine", false}, {"credential", nullptr}, {"virtualMic", false}, {"platform", "linux"}}},
      {nullptr, live, true, json{{"remoteEngine", false}, {"credential", nullptr}, {"virtualMic", false}, {"platform", "linux"}}},
      {"\xff\xfe", std::nullopt, false, json{{"remoteEngine", false}, {"credential", nullptr}, {"virtualMic", false}, {"platform", "linux"}}},
  };
  for (const auto& c : cases) {
    if (c.key) ::setenv("ULMAR_TRANSLATION_KEY", c.key, 1); else ::unsetenv("ULMAR_TRANSLATION_KEY");
    // Set anew for every case, because one fixture and one store serve the whole loop.
    store->entry = c.stored;
    store->fail = c.store_fails;
    auto a = call("capabilities");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, c.expected) << (c.key ? c.key : "(unset)");
    EXPECT_EQ(a.value.dump().find("{\"remoteEngine\":"), 0u) << "members in order: " << a.value.dump();
  }
}

TEST_F(InlineCommandsTest, SmallBodies) {
  EXPECT_EQ(call("open_privacy_settings", R"({"pane":"camera"})").value, nullptr);
  EXPECT_EQ(app.sound_settings_opened, 1) << "a failed launch is ignored";
  EXPECT_EQ(call("language_model_ready").value, false);
  // Asked before the test supplies a lister; the answer is then an empty array and not an error.
  EXPECT_EQ(call("list_mics").value, json::array());
  services->list_mics = [] { return std::vector<std::string>{"Test Microphone", "USB Mic"}; };
  EXPECT_EQ(call("list_mics").value, json::array({"Test Microphone", "USB Mic"}));
  services->list_mics = []() -> std::vector<std::string> { throw std::runtime_error("no server"); };
  EXPECT_EQ(call("list_mics").value, json::array()) << "a failed listing is empty, never an error";
}

TEST_F(InlineCommandsTest, WindowEventsHideMainAndReleaseThePlayersJob) {
  app.windows["main"].visible = true;
  // The handler answers through the event itself: it sets prevent_close, so main is only hidden
  // and can be shown again later.
  desktop::WindowEvent close{desktop::WindowEventKind::close_requested, "main"};
  shell::on_window_event(app, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(app.windows["main"].visible);

  desktop::WindowEvent other{desktop::WindowEventKind::close_requested, "captions"};
  shell::on_window_event(app, other);
  EXPECT_FALSE(other.prevent_close) << "other windows close normally";

  // Counts the stops, so that the test can tell a stop that is merely queued from one that has
  // run.
  struct Job final : shell::DubJobHandle {
    int stops = 0;
    void stop_and_wait() override { ++stops; }
  };
  auto job = std::make_shared<Job>();
  auto& dub = app.states().get<shell::DubState>();
  dub.job = job;
  dub.media = json{{"path", "/tmp/v.mp4"}};
  desktop::WindowEvent gone{desktop::WindowEventKind::destroyed, "player"};
  shell::on_window_event(app, gone);
  EXPECT_FALSE(dub.media);
  EXPECT_FALSE(dub.job);
  // dub.job is already empty here, so the queued task has to keep its own hold on the job until it
  // runs. Waiting for the job inside the handler would hold up window events.
  EXPECT_EQ(job->stops, 0) << "stopping runs as a task, not in the handler";
  runner->run_all();
  EXPECT_EQ(job->stops, 1);
}

TEST_F(InlineCommandsTest, ShortcutPressTogglesAndReleaseDoesNothing) {
  auto acc = *desktop::parse_accelerator("Control+Shift+KeyT");
  // One key stroke reports both a press and a release. Acting on both would toggle the app twice
  // and undo the effect.
  shell::on_global_shortcut(app, acc, desktop::ShortcutState::pressed);
  shell::on_global_shortcut(app, acc, desktop::ShortcutState::released);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "app://toggle");
  EXPECT_EQ(app.emitted()[0].label, "");
  EXPECT_TRUE(app.emitted()[0].payload.is_null());
}

}  // namespace
}  // namespace omvi::testing
