/*
 * Sends the rows of the command table through a fake desktop and checks the replies: which
 * commands answer at once and which wait for a task, how bad arguments are reported, and what
 * unknown names and dropped tasks get. Two tests build their JSON arguments from the table's own
 * rows and judge the outcome by the argument kinds and the hand-kept lists at the top. Queued
 * tasks sit in a manual runner until a test calls run_all, so an answer count can be read before
 * and after a task without threads or waiting.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/app_run.h"
#include "shell/command_table.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"

namespace omvi::testing {
namespace {

using json = desktop::Json;
using shell::ArgKind;

// The commands that run as tasks: the 32 asynchronous ones, plus capabilities
// and list_mics, which must not hold up the main loop here.
const std::set<std::string> kTaskCommands = {
    "install_update", "talk_device", "audio_check", "permission_status", "request_permission", "omvi_mic_status",
    "omvi_mic_install", "omvi_mic_uninstall", "auth_start", "auth_status", "auth_sign_out", "start_session",
    "stop_session", "set_paused", "set_voices", "set_speak_for_me", "get_language_model", "dub_start", "dub_seek",
    "dub_language", "dub_enable", "dub_stop", "dub_minutes", "server_capabilities", "my_voice_status",
    "my_voice_enroll", "my_voice_record_start", "my_voice_record_stop", "my_voice_record_cancel",
    "my_voice_upload", "my_voice_preview", "my_voice_delete", "capabilities", "list_mics"};

// The bodies that exist today; every other command answers "not available yet".
const std::set<std::string> kBodies = {"glass", "tab_drag_start", "tab_drag", "toggle_captions", "list_mics",
                                       "capabilities", "language_model_ready", "set_global_shortcut",
                                       "open_privacy_settings", "auth_status", "auth_cancel",
                                       "update_ready", "analytics_enabled", "set_analytics_enabled",
                                       "track_event", "talk_device", "permission_status", "omvi_mic_status",
                                       "tab_drop", "tab_shown", "hint_edge", "toggle_panel", "show_panel",
                                       "hide_panel", "panel_drag_start", "panel_drag", "panel_drop", "panel_resize",
                                       "captions_hit", "captions_drag_start", "captions_drag", "captions_drag_end",
                                       "captions_top_now", "app_ready", "system_languages", "play_intro",
                                       "intro_request", "intro_float", "intro_compact", "finish_intro", "tray_hint",
                                       "hide_app", "show_app", "tray_state",
                                       "stop_session", "set_paused", "set_voices"};
// Bodies that fail with the valid values here: those that need the account or
// audio state, which these tests do not register, install_update with nothing
// downloaded, those that always fail on this platform, and Speak for me, which
// refuses to be turned on.
const std::map<std::string, json> kFailures = {
    {"auth_start", "Couldn't start sign-in"},
    {"auth_sign_out", "Couldn't sign out"},
    {"install_update", "There's no update to install"},
    {"open_external", "only https links"},
    {"start_session", "invalid args `opts` for command `start_session`: missing field `kind`"},
    {"request_permission", "permission check stopped"},
    {"audio_check", "couldn't open audio capture: no input device found"},
    {"omvi_mic_install", "Omvi Mic is only on macOS for now"},
    {"omvi_mic_uninstall", "Omvi Mic is only on macOS for now"},
    {"set_speak_for_me", json{{"message", "Speak for me is not in this version of Omvi"}, {"action", nullptr}}}};

// Gives a simple value of the right JSON type for a required kind. The right type does not promise
// success: "x" makes open_external answer "only https links", and the empty record makes
// start_session report a missing `kind`, which is why both are in kFailures.
json valid_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::boolean: return true;
    case ArgKind::f64: return 1.5;
    case ArgKind::u8: return 7;
    case ArgKind::string: return "x";
    case ArgKind::rectangle: return json::array({0, 0, 10, 10});
    case ArgKind::panes: return json::array();
    case ArgKind::channel: return json{{"__omviChannel", 3}};
    case ArgKind::record: return json::object();
    default: return nullptr;  // optionals: null
  }
}

// Picks a value that must be refused for the kind. Some are near misses: "7" for a u8 and "1" for
// an f64 show that numeric strings are not converted, and -1 for an opt_u64 has the right JSON
// type but the wrong sign.
json wrong_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::boolean:
    case ArgKind::opt_bool: return "yes";
    case ArgKind::f64: return "1";
    case ArgKind::u8: return "7";
    case ArgKind::string:
    case ArgKind::opt_string: return 5;
    case ArgKind::opt_u64: return -1;
    case ArgKind::opt_value: return 5;  // read by the body (TalkStart)
    case ArgKind::opt_object:
    case ArgKind::record: return json::array({1});
    case ArgKind::rectangle: return "r";
    case ArgKind::panes: return json::object();
    case ArgKind::channel: return 5;
  }
  return nullptr;
}

// These kinds may be left out of a call, so the tests below neither fill them in nor expect a
// missing-key error for them. A new optional kind has to be added here, or its absence will be
// tested as an error.
bool optional_kind(ArgKind k) {
  return k == ArgKind::opt_bool || k == ArgKind::opt_string || k == ArgKind::opt_u64 || k == ArgKind::opt_object ||
         k == ArgKind::opt_value;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::register_states(app.states());
    // The services get the same runner the fixture keeps, so calling run_all on the fixture's
    // pointer runs what the dispatcher queued. The other two services stay null in these tests.
    app.states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{runner, nullptr, nullptr}));
  }
  FakeDesktop app;
  std::shared_ptr<ManualTaskRunner> runner = std::make_shared<ManualTaskRunner>();
};

TEST_F(DispatcherTest, EveryCommandRunsWhereItShouldAndAnswersOnce) {
  // Pins the table size, so adding or removing a command stops the test here until the number, and
  // the lists above where they apply, are brought up to date.
  ASSERT_EQ(shell::command_table().size(), 86u);
  size_t tasks = 0;
  for (const auto& row : shell::command_table()) {
    const std::string name(row.name);
    json args = json::object();
    // Optional arguments are left out, so this also shows that a call is accepted without them.
    for (const auto& a : row.args())
      if (!optional_kind(a.kind)) args[std::string(a.key)] = valid_value(a.kind);
    Call call(app, name, args.dump());
    ASSERT_TRUE(call.handled) << name;
    const bool is_task = kTaskCommands.count(name) > 0;
    // A task command must still be unanswered here because nothing has run its task; any other
    // command must have answered inside the call itself.
    EXPECT_EQ(call.answer->count, is_task ? 0 : 1) << name << " answered " << (is_task ? "before" : "after") << " its task";
    // Running the queue inside the loop keeps one command's task from being counted as the next
    // one's. The count must then be 1 for both sorts, so a command that answers in the call and
    // again from a task fails on the next line.
    tasks += runner->run_all();
    EXPECT_EQ(call.answer->count, 1) << name;
    if (kBodies.count(name)) {
      EXPECT_TRUE(call.answer->ok) << name << ": " << call.answer->value;
    } else if (kFailures.count(name)) {
      EXPECT_FALSE(call.answer->ok) << name;
      EXPECT_EQ(call.answer->value, kFailures.at(name));
    } else {
      // A command in neither list must give the placeholder answer. Once its body is written, this
      // branch fails until the name is moved to kBodies or kFailures.
      EXPECT_FALSE(call.answer->ok) << name;
      EXPECT_EQ(call.answer->value, "not available yet: " + name);
    }
  }
  // The total must equal the size of the set, 34 names, so a command that queues a second task, or
  // a name in the set with no row in the table, shows up here.
  EXPECT_EQ(tasks, kTaskCommands.size());
}

// Breaks one argument at a time while the other required ones stay valid, so the error has to name
// the broken key and not some other.
TEST_F(DispatcherTest, EveryArgumentIsCheckedByKeyAndType) {
  for (const auto& row : shell::command_table()) {
    const std::string name(row.name);
    for (const auto& a : row.args()) {
      const std::string key(a.key);
      json args = json::object();
      for (const auto& other : row.args())
        if (!optional_kind(other.kind)) args[std::string(other.key)] = valid_value(other.kind);
      const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";

      // Leaving the key out is an error for required kinds alone. For `panes` of `glass` the full
      // text is the prefix followed by "command glass missing required key panes".
      if (!optional_kind(a.kind)) {
        json missing = args;
        missing.erase(key);
        Call call(app, name, missing.dump());
        runner->run_all();
        ASSERT_EQ(call.answer->count, 1) << name;
        EXPECT_FALSE(call.answer->ok);
        EXPECT_EQ(call.answer->value, prefix + "command " + name + " missing required key " + key);
      }
      json wrong = args;
      wrong[key] = wrong_value(a.kind);
      Call call(app, name, wrong.dump());
      // Drained before the count is read, so it does not matter whether the refusal comes during
      // the call or from the task, as with an opt_value that the body reads.
      runner->run_all();
      ASSERT_EQ(call.answer->count, 1) << name;
      EXPECT_FALSE(call.answer->ok) << name << " accepted a wrong " << key;
      // A search from the end that may start no later than position 0 can match only at the front,
      // so this is a starts-with test. The rest of the message differs by kind and is left
      // unchecked.
      EXPECT_EQ(call.answer->value.get<std::string>().rfind(prefix, 0), 0u) << call.answer->value;
    }
  }
}

TEST_F(DispatcherTest, ArgumentValueCases) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // null: accepted
  };
  // The volume rows probe the edges of a u8: 0 and 255 pass, while -1, 300 and 25.5 fail with
  // different wording for range and type. A pane given as an array needs five or six entries, so 4
  // and 7 are refused; as an object it may carry unknown fields but not repeat one. When both
  // `panes` and `dark` are wrong, `panes` is the one reported.
  const Case cases[] = {
      {"set_voices", R"({"volume":25.5})", "invalid args `volume` for command `set_voices`: invalid type: floating point `25.5`, expected u8"},
      {"set_voices", R"({"volume":300})", "invalid args `volume` for command `set_voices`: invalid value: integer `300`, expected u8"},
      {"set_voices", R"({"volume":-1})", "invalid args `volume` for command `set_voices`: invalid value: integer `-1`, expected u8"},
      {"set_voices", R"({"volume":255})", nullptr},
      {"set_voices", R"({"volume":0})", nullptr},
      {"dub_note", R"({"line":null})", "invalid args `line` for command `dub_note`: invalid type: null, expected a string"},
      {"glass", R"({"dark":false})", "invalid args `panes` for command `glass`: command glass missing required key panes"},
      {"glass", R"({"panes":[],"dark":false})", nullptr},
      {"glass", R"({"panes":[[1,2,3,4,5]],"dark":true})", nullptr},
      {"glass", R"({"panes":[[1,2,3,4,5,true]],"dark":true})", nullptr},
      {"glass", R"({"panes":[[1,2,3,4]],"dark":true})", "invalid args `panes` for command `glass`: invalid length 4, expected a pane {x, y, w, h, r, hidden} or [x, y, w, h, r, hidden]"},
      {"glass", R"({"panes":[[1,2,3,4,5,true,1]],"dark":true})", "invalid args `panes` for command `glass`: invalid length 7, expected a pane {x, y, w, h, r, hidden} or [x, y, w, h, r, hidden]"},
      {"glass", R"({"panes":[{"x":1,"y":2,"w":3,"h":4}],"dark":true})", "invalid args `panes` for command `glass`: missing field `r`"},
      {"glass", R"({"panes":[{"x":1,"y":2,"w":3,"h":4,"r":5,"extra":"ignored"}],"dark":true})", nullptr},
      {"glass", R"({"panes":[{"x":1,"y":2,"w":3,"h":4,"r":5,"hidden":"no"}],"dark":true})", "invalid args `panes` for command `glass`: invalid type: string \"no\", expected a boolean"},
      {"glass", R"({"panes":[{"x":1,"x":1,"y":2,"w":3,"h":4,"r":5}],"dark":true})", "invalid args for command `glass`: duplicate field `x`"},
      {"glass", R"({"panes":"none","dark":"no"})", "invalid args `panes` for command `glass`: invalid type: string \"none\", expected a sequence of panes"},
      {"captions_hit", R"({"card":[1,2,3],"bar":[1,2,3,4]})", "invalid args `card` for command `captions_hit`: invalid length 3, expected 4 numbers"},
      {"audio_check", R"({})", "couldn't open audio capture: no input device found"},
      {"audio_check", R"({"seconds":2.5})", "invalid args `seconds` for command `audio_check`: invalid type: floating point `2.5`, expected u64"},
      {"set_speak_for_me", R"({"on":false,"opts":null})", nullptr},
      {"tab_drag", R"({"dx":10,"dy":-3})", nullptr},
  };
  for (const auto& c : cases) {
    // The arguments go in as raw text, which lets the repeated `x` reach the parser; a built JSON
    // object could not hold the same key twice.
    Call call(app, c.command, c.args);
    runner->run_all();
    ASSERT_EQ(call.answer->count, 1) << c.command << " " << c.args;
    if (c.error) {
      EXPECT_FALSE(call.answer->ok) << c.command << " " << c.args;
      EXPECT_EQ(call.answer->value, c.error) << c.args;
    } else {
      // The placeholder answer counts as accepted, since these rows judge the arguments and not
      // whether the command has a body yet.
      const bool not_yet = call.answer->value == json("not available yet: " + std::string(c.command));
      EXPECT_TRUE(call.answer->ok || not_yet) << c.command << " " << c.args << ": " << call.answer->value;
    }
  }
}

// Names must match exactly: changed case, added spaces, a shortened "gla" and a lengthened
// "stop_sessions" are all declined, and so is the empty name.
TEST_F(DispatcherTest, UnknownAndMiscasedNamesAreLeftToTheDesktop) {
  for (const char* name : {"Glass", "GLASS", "glass ", " glass", "", "gla", "nope", "stop_sessions",
                           "a_name_far_too_long_for_any_command", "plugin:event|emit", "event.emit"}) {
    Call call(app, name, "{}");
    EXPECT_FALSE(call.handled) << name;
    // A declined name must not leave a task behind, yet the caller still gets a single "not found"
    // answer.
    EXPECT_EQ(runner->run_all(), 0u);
    EXPECT_EQ(call.answer->count, 1) << name;
    EXPECT_EQ(call.answer->value, "Command " + std::string(name) + " not found");
  }
}

TEST_F(DispatcherTest, ATaskThatIsDroppedStillAnswers) {
  // Kept outside the block so that the answer can still be read after the Call is gone.
  std::shared_ptr<Answer> answer;
  {
    Call call(app, "stop_session", "{}");
    answer = call.answer;
  }
  // Still zero, so the end of the Call did not produce an answer; the one counted below comes from
  // dropping the task.
  EXPECT_EQ(answer->count, 0);
  runner->shut_down();  // the queued task is dropped unrun
  EXPECT_EQ(answer->count, 1);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "command stop_session ended without an answer");

  Call late(app, "stop_session", "{}");
  EXPECT_EQ(late.answer->count, 1) << "a runtime that has shut down rejects at once";
  EXPECT_EQ(late.answer->value, "the application is shutting down");
}

}  // namespace
}  // namespace omvi::testing
