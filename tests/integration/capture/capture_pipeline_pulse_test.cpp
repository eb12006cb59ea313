// The capture interface on the test services' PulseAudio server: a
// microphone that goes away mid-run, the microphone-only capture, and the
// stream dropped at once; and a private server without a microphone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "audio/pipeline/capture_interface.h"
#include "tests/integration/capture/capture_pulse_support.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

namespace omvi::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::FrameEvent;
using namespace omvi::testing;

class CaptureInterfacePulse : public ::testing::Test {
 protected:
  void TearDown() override { settle(); }
};

TEST_F(CaptureInterfacePulse, AMicrophoneUnloadedMidRunFailsGivesZerosAndComesBack) {
  auto system = test_pulse();
  ASSERT_TRUE(system);
  ToneMicrophone tone("omvi_pipe");
  ASSERT_TRUE(tone.mic.loaded());
  ASSERT_TRUE(tone.play(*system));
  auto handle = start_capture(services_on(system), capture::CaptureConfig{"omvi_pipe-microphone", 480, 24000, false});
  ASSERT_TRUE(handle);
  std::vector<FrameEvent> frames;
  std::vector<std::string> news;
  read_until(handle->frames, frames, news,
             [&] { return has(news, "SourceStarted Mic") && has(news, "SourceStarted Speaker"); });
  ASSERT_TRUE(has(news, "SourceStarted Mic omvi_pipe-microphone")) << ::testing::PrintToString(news);

  tone.mic.unload();
  frames.clear();
  read_until(handle->frames, frames, news, [&] { return has(news, "SourceFailed Mic"); });
  ASSERT_TRUE(has(news, "SourceFailed Mic")) << ::testing::PrintToString(news);
  // The reference runs on: after the partner wait its frames carry zeros for
  // the microphone, until the microphone is back on the default device.
  frames.clear();
  read_until(handle->frames, frames, news, [&] { return has(news, "SourceStarted Mic Test Microphone"); });
  EXPECT_TRUE(has(news, "SourceStarted Mic Test Microphone")) << ::testing::PrintToString(news);
  ASSERT_GT(frames.size(), 10u) << "frames went on during the back-off";
  for (const auto& f : frames) {
    EXPECT_TRUE(std::all_of(f.mic->begin(), f.mic->end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(f.mic->size(), f.speaker->size());
  }
}

TEST_F(CaptureInterfacePulse, MicOnlyCaptureEndsWithItsLastFrameWhenUnplugged) {
  auto system = test_pulse();
  ASSERT_TRUE(system);
  ToneMicrophone tone("omvi_only");
  ASSERT_TRUE(tone.play(*system));
  auto handle = start_mic_capture(services_on(system), std::string("omvi_only-microphone"), 24000, 480);
  ASSERT_TRUE(handle) << handle.error().text();
  std::vector<FrameEvent> frames;
  std::vector<std::string> news;
  read_until(handle->frames, frames, news, [&] { return frames.size() >= 25; });
  ASSERT_GE(frames.size(), 25u);
  tone.mic.unload();
  read_until(handle->frames, frames, news, [] { return false; });
  EXPECT_EQ(news, std::vector<std::string>{"CaptureStopped mic_stream_ended"});
  EXPECT_EQ(handle->frames.next_for(1s).error(), FramesEnd::ended);
  for (const auto& f : frames) EXPECT_EQ(*f.speaker, std::vector<float>(f.mic->size(), 0.0f));
}

TEST_F(CaptureInterfacePulse, MicOnlyCaptureOnAServerWithoutMicrophoneFailsAtOnce) {
  omvi::testing::PrivatePulseServer server("load-module module-null-sink sink_name=only_sink rate=48000 channels=2\n");
  ASSERT_TRUE(server.start());
  auto system = omvi::testing::connect_test_pulse(server.address());
  ASSERT_TRUE(system);
  auto handle = start_mic_capture(services_on(system), std::nullopt, 24000, 480);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text(), "mic_open_failed");
}

TEST_F(CaptureInterfacePulse, FramesDroppedAtOnceLeaveNoStreamOnTheServer) {
  auto system = test_pulse();
  ASSERT_TRUE(system);
  {
    auto handle = start_capture(services_on(system), capture::CaptureConfig{});
    ASSERT_TRUE(handle);
    auto frames = std::move(handle->frames);
    frames.close();
    EXPECT_EQ(frames.next_for(0s).error(), FramesEnd::ended) << "no event";
  }
  EXPECT_TRUE(eventually([&] { return our_recordings(*system).empty(); }))
      << ::testing::PrintToString(our_recordings(*system));
}

std::size_t count(const std::vector<std::string>& news, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(news.begin(), news.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }));
}

// Both devices of a private server go away, both supervisors back off and
// park; devices that the server adds then start them again. The capture runs
// on a clock that only the test moves, and it stays where parking left it: the
// 30 s parked retry never comes, so only the arrival watches can bring the
// sources back.
TEST_F(CaptureInterfacePulse, DevicesAddedToTheServerRestartParkedSources) {
  PrivatePulseServer server("");
  ASSERT_TRUE(server.start());
  const std::string sink_args = "module-null-sink sink_name=arrival_sink rate=48000 channels=1";
  const std::string mic_args =
      "module-sine-source source_name=arrival_mic rate=48000 frequency=440 "
      "source_properties=device.description=Arrival-Mic";
  auto sink = std::make_unique<ScopedModule>(sink_args, server.address());
  auto mic = std::make_unique<ScopedModule>(mic_args, server.address());
  auto system = connect_test_pulse(server.address());
  ASSERT_TRUE(system);

  // Both outlive the capture's threads, whatever this test's outcome.
  static auto& clock = *new core::ManualClock();
  static auto& log = *new CapturingLogSink();
  const auto t0 = clock.now();
  CaptureServices services = services_on(system);
  services.clock = &clock;
  services.log = &log;
  auto handle = start_capture(services, capture::CaptureConfig{std::nullopt, 480, 24000, false});
  ASSERT_TRUE(handle);
  std::vector<FrameEvent> frames;
  std::vector<std::string> news;
  auto read = [&](auto done) {
    read_until(handle->frames, frames, news, done);
    frames.clear();
  };
  read([&] { return has(news, "SourceStarted Mic") && has(news, "SourceStarted Speaker"); });
  ASSERT_TRUE(has(news, "SourceStarted Mic Arrival-Mic")) << ::testing::PrintToString(news);
  ASSERT_TRUE(has(news, "SourceStarted Speaker")) << ::testing::PrintToString(news);

  // Both gone: each source fails at t0, then at 1, 3 and 7 s as the test
  // moves the clock to the end of each back-off, and parks until 37 s.
  mic.reset();
  sink.reset();
  std::size_t failures = 1;
  for (const auto until : {1s, 3s, 7s, 37s}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(until).count());
    read([&] { return count(news, "SourceFailed Mic") >= failures && count(news, "SourceFailed Speaker") >= failures; });
    ASSERT_EQ(count(news, "SourceFailed Mic"), failures) << ::testing::PrintToString(news);
    ASSERT_EQ(count(news, "SourceFailed Speaker"), failures) << ::testing::PrintToString(news);
    // Both supervisors wait until the same instant.
    ASSERT_TRUE(eventually([&] { return clock.waiters_until(t0 + until) == 2; }, kWait));
    if (until == 37s) break;
    clock.set(t0 + until);
    ++failures;
  }
  news.clear();

  // An output device: system audio starts at once. (Its monitor is a new
  // source too, which wakes the microphone for one attempt that finds no
  // microphone and backs off.)
  sink = std::make_unique<ScopedModule>(sink_args, server.address());
  read([&] { return has(news, "SourceStarted Speaker"); });
  ASSERT_TRUE(has(news, "SourceStarted Speaker")) << ::testing::PrintToString(news);
  // A microphone: it starts at once too, from its parked or backing-off wait.
  mic = std::make_unique<ScopedModule>(mic_args, server.address());
  read([&] { return has(news, "SourceStarted Mic"); });
  EXPECT_TRUE(has(news, "SourceStarted Mic Arrival-Mic")) << ::testing::PrintToString(news) << "\n" << log.text();
  EXPECT_EQ(clock.now(), t0 + 7s) << "the clock never reached a retry";

  // Frames again, the microphone's sine in them.
  read_until(handle->frames, frames, news, [&] {
    return std::any_of(frames.begin(), frames.end(), [](const FrameEvent& f) {
      return std::any_of(f.mic->begin(), f.mic->end(), [](float v) { return std::fabs(v) > 0.01f; });
    });
  });
  EXPECT_FALSE(frames.empty());

  // Everything of this capture ends before the server does.
  handle->frames.close();
  EXPECT_TRUE(eventually(
      [&] {
        return runtime().num_tasks() == 0 && !capture::source_startup_in_progress(CaptureSource::Mic) &&
               !capture::source_startup_in_progress(CaptureSource::Speaker) && our_recordings(*system).empty();
      },
      kWait));
}

}  // namespace
}  // namespace omvi::audio::pipeline
