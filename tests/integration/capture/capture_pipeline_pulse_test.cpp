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

}  // namespace
}  // namespace omvi::audio::pipeline
