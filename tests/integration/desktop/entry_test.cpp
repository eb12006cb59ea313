// The program's entry, run as the real binary: the one switch, and a second
// launch handed to the running instance.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/gtk/single_instance.h"
#include "shell/app_run.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/integration/desktop/process_support.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace omvi::testing {
namespace {

TEST(EntryTest, OnlyTheExactFirstArgumentAnswersAtOnce) {
  struct Case {
    std::vector<std::string> args;
    bool answers;
  };
  const Case cases[] = {
      {{"--permission-status"}, true},
      {{"--permission-status", "extra"}, true},
      {{"--Permission-Status"}, false},
      {{"--PERMISSION-STATUS"}, false},
      {{"--permission-status=1"}, false},
      {{"--permission-statu"}, false},
      {{"x", "--permission-status"}, false},
      {{}, false},
  };
  TempDir runtime("omvi-entry-switch");
  for (const auto& c : cases) {
    EXPECT_EQ(shell::is_permission_status_call(c.args), c.answers) << (c.args.empty() ? "" : c.args[0]);
    // The real program without a display: the switch answers 0; anything else
    // starts the program, which cannot open the display and ends with 101.
    Child child = spawn_program(program_path(), c.args,
                                {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                 {"XDG_RUNTIME_DIR", runtime.path().string()}});
    ASSERT_GT(child.pid, 0);
    auto code = wait_exit(child);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, c.answers ? 0 : shell::kExitBuildFailed) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(EntryTest, ASecondLaunchHandsOverAndExitsZero) {
  TempDir runtime("omvi-entry-second");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // This process plays the running instance, with the program's own identifier.
  DesktopHarness h({probe_window("main")}, shell::build_generated_context().identifier);
  h.run([&](desktop::Desktop&) {
    ASSERT_TRUE(h.wait_count("ready", 1));
    Child second = spawn_program(program_path(), {"--open", "file.mp4"}, {});
    ASSERT_GT(second.pid, 0);
    auto code = wait_exit(second);
    ASSERT_TRUE(code) << "the second launch did not end";
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(h.wait_second_start());
    auto starts = h.second_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, (std::vector<std::string>{"--open", "file.mp4"}));
    EXPECT_EQ(starts[0].second, std::filesystem::current_path().string());

    // The switch answers even while an instance runs.
    Child status = spawn_program(program_path(), {"--permission-status"}, {});
    EXPECT_EQ(wait_exit(status), 0);
    EXPECT_EQ(h.second_starts().size(), 1u);
  });
}

TEST(EntryTest, TheRunningProgramShowsMainOnASecondLaunch) {
  TempDir runtime("omvi-entry-e2e"), home_dir("omvi-entry-home");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string home = home_dir.path().string();
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_DATA_HOME", home + "/data"}};
  Child first = spawn_program(program_path(), {}, env);
  ASSERT_GT(first.pid, 0);
  // Wait until the first instance listens on its socket.
  const std::string name = "@" + platform::gtk::SingleInstance::socket_name(shell::build_generated_context().identifier);
  ASSERT_TRUE(eventually([&] {
    std::ifstream unix_sockets("/proc/net/unix");
    for (std::string line; std::getline(unix_sockets, line);)
      if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
    return false;
  })) << "the program did not start listening";
  Child second = spawn_program(program_path(), {"again"}, env);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(first.running()) << "the first instance keeps running";
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0) << "SIGTERM ends the program in order";
}

// The mask of signals a process has handlers for, from /proc.
std::optional<unsigned long long> caught_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return std::nullopt;
}

// The session ending while the program is still starting (a log-out right
// after a log-in start, say) ends it in order, not by the default action
// halfway through its start: the signal waits for the program's handler.
TEST(EntryTest, AnEndingSignalDuringTheStartEndsTheProgramInOrder) {
  TempDir home_dir("omvi-entry-early"), runtime("omvi-entry-early-runtime");
  const std::string home = home_dir.path().string();
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_DATA_HOME", home + "/data"},
      {"XDG_RUNTIME_DIR", runtime.path().string()}};
  Child program = spawn_program(program_path(), {}, env);
  ASSERT_GT(program.pid, 0);
  // As soon as the program catches SIGTERM at all: its start has only begun.
  constexpr unsigned long long kTerm = 1ull << (SIGTERM - 1);
  bool caught = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !caught && std::chrono::steady_clock::now() < deadline;) {
    const auto mask = caught_signals(program.pid);
    if (!mask) break;
    caught = (*mask & kTerm) != 0;
  }
  ASSERT_TRUE(caught) << "the program never caught SIGTERM";
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(wait_exit(program), 0) << "ended by the signal's default action, not in order";
  // Its exit says in its log how the runtime's shutdown went.
  std::string log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/data")) {
    if (entry.path().filename() != "omvi.log") continue;
    std::ifstream in(entry.path());
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("runtime shutdown: "), std::string::npos) << log;
}

}  // namespace
}  // namespace omvi::testing
