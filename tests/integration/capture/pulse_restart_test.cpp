// A PulseAudio server that dies and comes back: calls fail in time instead of
// hanging, streams report their error, and the system reconnects on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/capture/mic_selection.h"
#include "audio/capture/mic_worker.h"
#include "platform/pulse/pulse_audio_system.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/counting_audio_system.h"

namespace omvi::audio::capture {
namespace {

using namespace std::chrono_literals;
using audio::device::DeviceErrorKind;

// Only the calls' limit is under test: the connection to the running server
// may take as long as a sanitized build on a loaded machine needs (2 s ran out
// under ThreadSanitizer).
std::shared_ptr<audio::device::AudioSystem> connect_private(
    const omvi::testing::PrivatePulseServer& server, std::chrono::milliseconds operation_timeout,
    std::chrono::milliseconds connect_timeout = omvi::testing::kTestPulseConnectTimeout) {
  platform::pulse::PulseOptions options;
  options.server = server.address();
  options.connect_timeout = connect_timeout;
  options.operation_timeout = operation_timeout;
  auto made = platform::pulse::connect_pulse_audio(options);
  EXPECT_TRUE(made) << (made ? "" : made.error().message);
  return made ? *made : nullptr;
}

TEST(PulseRestartTest, DeadServerGivesErrorsAndARestartedOneIsUsedAgain) {
  omvi::testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start()) << "could not start a private PulseAudio server";
  // Limits of an hour: a call that waited on one instead of failing on the
  // refused connection would hold the test until ctest ends it.
  auto system = connect_private(server, 1h, 1h);
  ASSERT_TRUE(system);

  std::atomic<int> lost{0};
  auto sub = system->subscribe([&](const audio::device::AudioEvent& e) {
    if (e.facility == audio::device::AudioFacility::server && e.change == audio::device::AudioChange::removed) ++lost;
  });

  auto device = open_microphone(system, std::nullopt, {});
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->source.name, "private_sine");
  auto stream = spawn_mic_worker(*device);
  ASSERT_TRUE(stream) << stream.error().text();
  auto reader = new_resampling_reader(std::move(*stream), 24000, 480);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->next(std::chrono::steady_clock::now() + 60s).kind, audio::capture::ChunkPoll::Kind::chunk);

  server.kill();
  // The running capture ends: remaining chunks, then the end.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto item = reader->next(deadline);
    ASSERT_NE(item.kind, audio::capture::ChunkPoll::Kind::error);
    ended = item.kind == audio::capture::ChunkPoll::Kind::end;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(lost.load(), 1);

  auto info = system->server_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, DeviceErrorKind::unavailable) << info.error().message;
  EXPECT_EQ(open_microphone(system, std::nullopt, {}).error().kind(), CaptureErrorKind::NoInputDevice);
  EXPECT_TRUE(list_mics(system.get()).empty());

  ASSERT_TRUE(server.start());
  auto again = system->server_info();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->default_source_name, "private_sine");
  EXPECT_EQ(list_mics(system.get()), std::vector<std::string>{"Sine source at 440 Hz"});
}

TEST(PulseRestartTest, HungServerGivesTimeOutsNotHangs) {
  omvi::testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start()) << "could not start a private PulseAudio server";
  auto pulse = connect_private(server, 500ms);
  ASSERT_TRUE(pulse);
  auto system = std::make_shared<omvi::testing::CountingAudioSystem>(pulse);

  server.pause();
  auto info = system->server_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, DeviceErrorKind::timed_out) << info.error().message;
  // One time-out for each call, not one for each query: the selection stops at
  // its first unanswered query.
  auto device = open_microphone(system, std::nullopt, {});
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), CaptureErrorKind::NoInputDevice);
  EXPECT_EQ(system->calls(), 2);
  EXPECT_EQ(system->timed_out(), 2);

  server.resume();
  auto again = system->server_info();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->default_source_name, "private_sine");
}

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// A connection is a loop thread and a handful of descriptors; once the system
// and its streams are gone, so are they, at once (the teardown joins the loop
// thread), however often the server was stopped and continued meanwhile.
TEST(PulseRestartTest, NoConnectionOutlivesItsSystemAfterStopAndContinue) {
  omvi::testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start()) << "could not start a private PulseAudio server";
  // ThreadSanitizer's runtime starts a helper thread of its own along with the
  // program's first thread; one made and joined here puts it in the baseline.
  std::thread([] {}).join();
  // (The directory listing itself holds one descriptor while it counts.)
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t fds = entries("/proc/self/fd");
  {
    auto system = connect_private(server, 300ms);
    ASSERT_TRUE(system);
    auto sub = system->subscribe([](const audio::device::AudioEvent&) {});
    ASSERT_TRUE(sub);
    audio::device::RecordStreamConfig record;
    auto recording = system->open_record(record, {[](std::span<const float>) {}, nullptr, nullptr});
    ASSERT_TRUE(recording) << recording.error().message;
    audio::device::PlaybackStreamConfig play;
    play.device = "private_sink";
    auto playing = system->open_playback(
        play, {[](std::span<float> out, std::chrono::microseconds) { std::fill(out.begin(), out.end(), 0.0f); },
               nullptr});
    ASSERT_TRUE(playing) << playing.error().message;
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE(cycle);
      server.pause();
      EXPECT_FALSE(system->server_info());
      // A stream opened while the server is stopped times out half-made.
      EXPECT_FALSE(system->open_record(record, {[](std::span<const float>) {}, nullptr, nullptr}));
      server.resume();
      auto info = system->server_info();
      EXPECT_TRUE(info) << info.error().message;
    }
    // The server has handled every request sent before this answer: the
    // half-made streams were closed when they came up, and only the live
    // recording is left.
    ASSERT_TRUE(system->server_info());
    EXPECT_EQ(omvi::testing::our_recordings(*system).size(), 1u);
    recording->reset();
    playing->reset();
    sub->reset();
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace omvi::audio::capture
