// The audio check through the dispatcher against a PulseAudio server of its
// own: a tone played into the microphone's feed sink shows up in the levels
// the pages get.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "platform/proc/proc_process_table.h"
#include "platform/pulse/pulse_audio_system.h"
#include "shell/audio_commands.h"
#include "shell/audio_services.h"
#include "shell/command_table.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"
#include "tests/support/capturing_log_sink.h"

namespace omvi::testing {
namespace {

using json = desktop::Json;

TEST(AudioCheckPulse, ToneIntoTheMicrophoneGivesMicrophoneLevels) {
  CapturingLogSink log;  // outlives everything that writes to it
  core::Runtime runtime{core::null_log_sink(), {.num_workers = 2, .num_blocking = 2, .name = "omvi-audiocheck"}};
  FakeDesktop app;
  auto runner = std::make_shared<ManualTaskRunner>();
  auto services = std::make_shared<shell::AudioServices>();
  services->runtime = &runtime;
  services->log = &log;
  // Speakers and a microphone fed by a sink, as the test services have them,
  // but on a server of the test's own: on the shared one, with the whole
  // suite running, other tests' programs played loud sound where the check
  // records its echo reference, and one run heard no microphone level at all.
  PrivatePulseServer server(
      "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
      "load-module module-null-sink sink_name=omvi_mic_feed rate=48000 channels=1\n"
      "load-module module-remap-source source_name=omvi_mic master=omvi_mic_feed.monitor channels=1 "
      "source_properties='device.description=\"Test Microphone\" device.class=\"sound\" "
      "device.form_factor=\"microphone\"'\n"
      "set-default-sink speakers\n"
      "set-default-source omvi_mic\n");
  ASSERT_TRUE(server.start());
  auto system = platform::pulse::connect_pulse_audio({.server = server.address()});
  ASSERT_TRUE(system) << "the test's own PulseAudio did not answer";
  services->audio = *system;
  services->processes = platform::proc::make_proc_process_table();
  app.states().manage(services);
  app.states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{runner, nullptr, nullptr}));

  // Test Microphone (the default source) is the monitor of omvi_mic_feed. The
  // tone is our own child: the speaker loopback ignores it. Played as another
  // program it drew the loopback to omvi_mic_feed within a few seconds, so the
  // echo canceller's reference carried the same tone and removed it from the
  // microphone (on a loaded machine before any level showed).
  ForeignPlayer tone(server.address(), "omvi_mic_feed", /*own_child=*/true, 440.0, 0.5);
  // Ten seconds: on a loaded machine the echo models load and the sources
  // start for a good part of a short check, and the first frames are silence.
  Call call(app, "audio_check", R"({"seconds":10})");
  runner->run_all();  // runs the check to its end
  ASSERT_EQ(call.answer->count, 1);
  EXPECT_TRUE(call.answer->ok) << call.answer->value;
  EXPECT_EQ(call.answer->value, json(nullptr));

  std::vector<json> levels;
  for (const auto& e : app.emitted())
    if (e.event == shell::kEngineEvent) levels.push_back(e.payload);
  ASSERT_GE(levels.size(), 2u);
  double loudest_mic = 0.0;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    EXPECT_EQ(levels[i]["type"], "levels");
    if (levels[i]["mic"].is_number()) loudest_mic = std::max(loudest_mic, levels[i]["mic"].get<double>());
  }
  EXPECT_GT(loudest_mic, 0.0) << levels.size() << " level events, none with a microphone level: " << json(levels).dump()
                              << "\nthe check's log:\n" << log.text();
  EXPECT_EQ(levels.back(), json::parse(R"({"type":"levels","mic":0.0,"system":0.0})"));
  runner->shut_down();
  runtime.shutdown();
}

}  // namespace
}  // namespace omvi::testing
