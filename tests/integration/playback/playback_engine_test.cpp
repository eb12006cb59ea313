// The playback engine driven pass by pass on a test clock, with an output
// device whose callback the test calls itself: what reaches the device, flushes,
// muting, silence dropping, the published state, device changes, and a device
// callback that allocates nothing (this program counts allocations).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "audio/dsp/sinc_resampler.h"
#include "audio/playback/playback_engine.h"
#include "tests/integration/playback/fake_output.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::playback {
namespace {

using namespace std::chrono_literals;

class PlaybackEngineTest : public ::testing::Test {
 protected:
  void start(bool with_state = false) {
    std::optional<core::Sender<PlaybackState>> state_tx;
    if (with_state) {
      auto [tx, rx] = core::make_unbounded_channel<PlaybackState>();
      state_tx = std::move(tx);
      state_rx_ = std::move(rx);
    }
    auto made = start_playback(system_, clock_, muted_, volume_, std::move(state_tx));
    ASSERT_TRUE(made) << made.error();
    handle_.emplace(std::move(*made));
    ASSERT_TRUE(clock_.wait_for_sleeper(clock_.now() + kPlaybackPass)) << "the output thread never slept";
  }

  // Lets the output thread run one pass (after `step` of time), and waits until it sleeps again.
  void pass(core::Clock::duration step = kPlaybackPass) {
    clock_.advance(step);
    ASSERT_TRUE(clock_.wait_for_sleeper(clock_.now() + kPlaybackPass)) << "the pass did not finish";
  }

  // One 10 ms device block at 48 kHz stereo; returns channel 0.
  std::vector<float> block(audio::device::PlaybackCallbacks& cb, std::size_t frames = 480) {
    std::vector<float> buffer(frames * 2, 0.5f);
    cb.on_need(buffer, 0us);
    std::vector<float> left(frames);
    for (std::size_t i = 0; i < frames; ++i) left[i] = buffer[2 * i];
    return left;
  }

  void send_tone(double seconds, double freq = 1000.0) {
    auto x = omvi::testing::sine(freq, 24000, static_cast<std::size_t>(seconds * 24000), 0.5);
    for (std::size_t at = 0; at < x.size(); at += 480)
      ASSERT_TRUE(handle_->send_audio({x.begin() + at, x.begin() + std::min(at + 480, x.size())}));
  }

  omvi::testing::TestClock clock_;
  std::shared_ptr<omvi::testing::FakeOutputSystem> system_ = std::make_shared<omvi::testing::FakeOutputSystem>();
  std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> volume_ = std::make_shared<std::atomic<std::uint8_t>>(100);
  core::Receiver<PlaybackState> state_rx_;
  std::optional<PlaybackHandle> handle_;
};

TEST_F(PlaybackEngineTest, NoDefaultSinkFailsAtOnce) {
  // The test clock never moves here, so a start that waited on it for a sink
  // would not answer before the start's own limit, which fails with another
  // text ("audio output didn't start").
  system_->set_sink("", 48000, 2);
  auto made = start_playback(system_, clock_, muted_, volume_, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no audio output");
  EXPECT_EQ(system_->opened(), 0);
}

TEST_F(PlaybackEngineTest, ALostOutputIsRetriedOnItsClockAndANewSinkPlaysFromTheNextTry) {
  start();
  send_tone(1.0);
  pass();
  // The sink goes away: its stream fails and the server has no default.
  system_->set_sink("", 48000, 2);
  system_->callbacks().on_error();
  pass();
  EXPECT_TRUE(handle_->shared().no_output.load());
  ASSERT_EQ(system_->opened(), 1);

  // A new sink appears right after the failed attempt; nothing opens before
  // the retry is due, and the retry takes it (the first 44.1 kHz block
  // carries the tone), kDeviceRetryInterval of the clock after the failure.
  system_->set_sink("new_sink", 44100, 2);
  pass(kDeviceRetryInterval - kPlaybackPass);
  EXPECT_EQ(system_->opened(), 1) << "opened before the retry was due";
  EXPECT_TRUE(handle_->shared().no_output.load());
  pass();
  ASSERT_EQ(system_->opened(), 2) << "the retry did not take the new sink";
  EXPECT_FALSE(handle_->shared().no_output.load());
  auto cb = system_->callbacks();
  std::vector<float> buffer(441 * 2 * 4);
  cb.on_need(buffer, 0us);
  std::vector<float> left;
  for (std::size_t i = 0; i < buffer.size(); i += 2) left.push_back(buffer[i]);
  EXPECT_GT(omvi::testing::rms(left), 0.2);
}

TEST_F(PlaybackEngineTest, DeviceCallbackAllocatesNothing) {
  start();
  send_tone(0.3);
  pass();
  auto cb = system_->callbacks();
  std::vector<float> buffer(480 * 2);
  omvi::testing::start_counting_allocations();
  for (int i = 0; i < 10; ++i) cb.on_need(buffer, 5ms);
  const std::size_t allocations = omvi::testing::stop_counting_allocations();
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(handle_->shared().level.load(), 0.f);
}

TEST_F(PlaybackEngineTest, TheDeviceGetsTheVoiceResampledToItsRate) {
  start();
  send_tone(0.1);
  pass();
  EXPECT_EQ(handle_->shared().in_flight.load(), 0);
  auto cb = system_->callbacks();
  std::vector<float> heard;
  for (int i = 0; i < 9; ++i) {
    auto b = block(cb);
    heard.insert(heard.end(), b.begin(), b.end());
  }
  // What a fresh 24 -> 48 kHz resampler makes of the same chunks.
  dsp::SincResampler expected_rs(24000, 48000);
  std::vector<float> expected;
  const auto x = omvi::testing::sine(1000.0, 24000, 2400, 0.5);
  expected_rs.push(x, expected);
  ASSERT_GE(expected.size(), 4000u);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_NEAR(heard[i], expected[i], 1e-5f) << i;
}

TEST_F(PlaybackEngineTest, NonFiniteSamplesPlayAsSilence) {
  start();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> bad(2400);
  for (std::size_t i = 0; i < bad.size(); ++i) bad[i] = i % 3 == 0 ? nan : (i % 3 == 1 ? inf : -inf);
  ASSERT_TRUE(handle_->send_audio(bad));
  pass();
  auto cb = system_->callbacks();
  // All of it (100 ms in the ring) is silence.
  for (int i = 0; i < 10; ++i)
    for (float v : block(cb)) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(handle_->shared().level.load(), 0.f);
  // The stream is not poisoned: a tone afterwards plays.
  send_tone(0.1);
  pass();
  auto after = block(cb);
  EXPECT_GT(omvi::testing::rms(after), 0.2);
  for (float v : after) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(PlaybackEngineTest, FlushEmptiesEverythingAcksAndTheNextChunkStartsClean) {
  start();
  send_tone(1.0, 700.0);
  pass();
  EXPECT_GT(handle_->shared().queued_24k.load(), 20000u);
  auto cb = system_->callbacks();
  block(cb);
  auto [ack_tx, ack_rx] = core::make_oneshot<std::monostate>();
  ASSERT_TRUE(handle_->send(PlaybackFlush{std::move(ack_tx)}));
  pass();
  ASSERT_TRUE(ack_rx.recv_for(5s));
  EXPECT_EQ(handle_->shared().queued_24k.load(), 0u);
  for (float v : block(cb)) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(handle_->shared().speaking_until_ms.load(), 0u);

  // No history of the old tone in the resampler: the new chunk sounds exactly
  // as from a fresh one.
  send_tone(0.1);
  pass();
  std::vector<float> heard;
  for (int i = 0; i < 8; ++i) {
    auto b = block(cb);
    heard.insert(heard.end(), b.begin(), b.end());
  }
  dsp::SincResampler fresh(24000, 48000);
  std::vector<float> expected;
  fresh.push(omvi::testing::sine(1000.0, 24000, 2400, 0.5), expected);
  for (std::size_t i = 0; i < 3800; ++i) ASSERT_NEAR(heard[i], expected[i], 1e-5f) << i;
}

TEST_F(PlaybackEngineTest, MutedPlaysNothingAndUnmutingTakesOnlyNewChunks) {
  start();
  muted_->store(true);
  send_tone(0.5);
  pass();
  EXPECT_EQ(handle_->shared().queued_24k.load(), 0u);
  auto cb = system_->callbacks();
  for (float v : block(cb)) ASSERT_EQ(v, 0.f);
  muted_->store(false);
  pass();
  EXPECT_EQ(handle_->shared().queued_24k.load(), 0u);
  send_tone(0.1);
  pass();
  EXPECT_GT(omvi::testing::rms(block(cb)), 0.2);
}

struct SilenceCase {
  double speech_s;
  double silence_s;
  std::uint32_t min_queued;
  std::uint32_t max_queued;
};

class PlaybackEngineSilenceTest : public PlaybackEngineTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(PlaybackEngineSilenceTest, SilentChunksAreKeptOnlyWhileLittleIsBuffered) {
  const auto c = GetParam();
  start();
  send_tone(c.speech_s);
  const std::vector<float> quiet(480, 0.001f);
  for (int i = 0; i < static_cast<int>(c.silence_s / 0.02 + 0.5); ++i) ASSERT_TRUE(handle_->send_audio(quiet));
  pass();
  const auto queued = handle_->shared().queued_24k.load();
  EXPECT_GE(queued, c.min_queued);
  EXPECT_LE(queued, c.max_queued);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackEngineSilenceTest,
    ::testing::Values(
        // 0.7 s buffered: all 0.4 s of silence is kept (some compression of the first 100 ms).
        SilenceCase{0.3, 0.4, 16400, 16800},
        // 1.5 s buffered: only the first 120 ms of the silent stretch reaches the queue.
        SilenceCase{1.0, 0.5, 24000 + 2880 - 600, 24000 + 2880}));

TEST_F(PlaybackEngineTest, MoreThanAMinuteOfPendingSpeechIsDroppedWhole) {
  start();
  const auto x = omvi::testing::sine(300.0, 24000, 24000, 0.3);
  for (int s = 0; s < 61; ++s) ASSERT_TRUE(handle_->send_audio(x));
  pass();
  EXPECT_EQ(handle_->shared().queued_24k.load(), 0u);
  EXPECT_EQ(handle_->shared().in_flight.load(), 0);
  send_tone(0.1);
  pass();
  EXPECT_GT(handle_->shared().queued_24k.load(), 2000u);
}

TEST_F(PlaybackEngineTest, PublishesWeakAfterTwoWeakSignalsAndHealthyAfterTwoHealthyOnes) {
  start(true);
  for (std::uint8_t v : {1, 3}) ASSERT_TRUE(handle_->send(PlaybackSignal{v}));
  pass();
  auto first = state_rx_.recv_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (PlaybackState{true, false}));
  for (std::uint8_t v : {0, 0}) ASSERT_TRUE(handle_->send(PlaybackSignal{v}));
  pass();
  auto second = state_rx_.recv_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (PlaybackState{false, false}));
  EXPECT_EQ(state_rx_.try_recv().error(), core::ChannelError::empty);
}

TEST_F(PlaybackEngineTest, ANewDefaultDeviceGetsTheUnplayedSamplesResampled) {
  start();
  send_tone(0.3);
  pass();
  auto old_cb = system_->callbacks();
  const auto before = handle_->shared().queued_24k.load();
  system_->set_sink("fake_44k", 44100, 2);
  pass(kDeviceCheckInterval);
  ASSERT_EQ(system_->opened(), 2);
  // The old stream is silent from now on: nothing is played twice.
  for (float v : block(old_cb)) ASSERT_EQ(v, 0.f);
  // Nothing was lost in the move (within the resampler's rounding).
  EXPECT_NEAR(static_cast<double>(handle_->shared().queued_24k.load()), static_cast<double>(before), 30.0);
  auto cb = system_->callbacks();
  std::vector<float> buffer(441 * 2 * 10);
  cb.on_need(buffer, 0us);
  std::vector<float> left;
  for (std::size_t i = 0; i < buffer.size(); i += 2) left.push_back(buffer[i]);
  const auto fit = omvi::testing::fit_tone(left, 1000.0, 44100.0);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.02);
  EXPECT_GT(fit.snr_db, 30.0);
}

}  // namespace
}  // namespace omvi::audio::playback
