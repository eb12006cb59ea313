// A run killed while it ducks leaves "turned-down.json" behind; the real
// program, started again with the same data directory, puts the volumes back
// and deletes the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "audio/ducking/turned_down_file.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/desktop/process_support.h"
#include "tests/integration/ducking/ducking_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace omvi::testing {
namespace {

TEST(DuckingCrashTest, TheNextStartPutsTheVolumesBack) {
  PrivatePulseServer server(kDuckingDevices);
  ASSERT_TRUE(server.start());
  auto audio = connect_test_pulse(server.address());
  ASSERT_TRUE(audio);
  ForeignPlayer player(server.address(), "duck_a");
  ASSERT_TRUE(eventually([&] { return stream_of(*audio, player.pid()).has_value(); }));
  ASSERT_TRUE(audio->set_sink_input_volume(stream_of(*audio, player.pid())->index, 0.8f));

  TempDir temp("omvi-duck-crash");
  const auto home = temp.path();
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"PULSE_SERVER", server.address()},
  };
  const auto file = home / "data" / "Omvi" / audio::ducking::kTurnedDownFileName;

  Child helper = spawn_program(DUCK_HELPER_PATH, {}, env);
  ASSERT_GT(helper.pid, 0);
  ASSERT_TRUE(eventually([&] { return near(volume_of(*audio, player.pid()), 0.24f); }));
  ASSERT_TRUE(std::filesystem::exists(file));
  ::kill(helper.pid, SIGKILL);
  (void)wait_exit(helper);
  EXPECT_TRUE(near(volume_of(*audio, player.pid()), 0.24f)) << "the killed run put nothing back";

  const auto started = std::chrono::steady_clock::now();
  Child program = spawn_program(program_path(), {}, env);
  ASSERT_GT(program.pid, 0);
  const bool restored = eventually(
      [&] { return near(volume_of(*audio, player.pid()), 0.8f) && !std::filesystem::exists(file); },
      std::chrono::seconds(60));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(wait_exit(program), 0);
  EXPECT_TRUE(restored) << "volume " << volume_of(*audio, player.pid());
  // The program's own start (GTK, WebKit) comes first; on a loaded machine it
  // alone can take seconds, so the bound is generous and the time is shown.
  std::printf("restored %lld ms after the program started\n", static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace omvi::testing
