/*
 * Drives the mixer block by block on a manual clock and compares the samples and the shared
 * measurements with values worked out by hand. The fixture's block helper mixes at the current
 * instant and then advances the clock by the block's duration, so block counts translate directly
 * into elapsed time. Tests of a busy voice state hold its lock on the test thread and mix on a
 * second one. The passthrough tests extend the fixture with keyed rings of constant samples, which
 * makes each ducking stage a simple sum.
 */
#include "audio/playback/output_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tests/support/test_signals.h"

namespace omvi::audio::playback {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(std::uint32_t channels = 2, std::uint32_t rate = 48000)
      : shared(clock, muted, volume),
        ring(std::make_shared<VoiceRing>(rate)),
        mixer(shared, ring, channels, rate, 1024) {
    mixer.set_enabled(true);
  }
  // One block of `frames` frames at time now; the clock then moves by its duration.
  std::vector<float> block(std::size_t frames, core::Clock::duration delay = {}) {
    // Prefilled with 0.5 so that a sample the mixer fails to write shows up as non-zero.
    std::vector<float> buf(frames * mixer.channels(), 0.5f);
    mixer.mix(std::span(buf), delay);
    clock.advance(std::chrono::microseconds(frames * 1000000 / mixer.sample_rate_hz()));
    return buf;
  }
  void voice(const std::vector<float>& x) { ASSERT_EQ(ring->write(x), x.size()); }

  // Members are constructed in this order: the shared state needs the clock and both switches, and
  // the mixer needs the shared state and the ring.
  core::ManualClock clock;
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> volume = std::make_shared<std::atomic<std::uint8_t>>(100);
  PlaybackShared shared;
  std::shared_ptr<VoiceRing> ring;
  OutputMixer mixer;
};

// The scale is linear in dB over a 50 dB span. A sine of peak 0.1 has an RMS of 0.0707, or -23
// dBFS, which gives (60 - 23) / 50, about 0.74; -30 dBFS gives 30 / 50 = 0.6. The 480 samples hold
// ten whole periods of the 1 kHz sine, so its RMS is not skewed by a partial one.
TEST(OutputMixer, LevelMapsMinus60To0AndMinus10To1) {
  struct Case {
    const char* name;
    std::vector<float> voice;
    float level;
    float tolerance;
  } cases[] = {
      {"silence", std::vector<float>(480, 0.f), 0.f, 0.f},
      {"full scale", std::vector<float>(480, 1.f), 1.f, 0.f},
      {"sine peak 0.1", testing::sine(1000, 48000, 480, 0.1), 0.739f, 0.005f},
      {"-30 dBFS", std::vector<float>(480, 0.0316228f), 0.6f, 0.001f},
  };
  for (auto& c : cases) {
    Fixture fx;
    fx.voice(c.voice);
    fx.block(480);
    EXPECT_NEAR(fx.shared.level.load(), c.level, c.tolerance) << c.name;
  }
}

TEST(OutputMixer, PlacesTheVoiceOnTheFirstTwoChannelsClamped) {
  for (std::uint32_t channels : {1u, 2u, 6u}) {
    Fixture fx(channels);
    fx.voice({0.5f, 1.7f, -3.f, 0.25f});
    const auto out = fx.block(6);
    // Four samples for six frames: the last two frames find the ring empty and must be zero.
    const float expected[] = {0.5f, 1.f, -1.f, 0.25f, 0.f, 0.f};
    for (std::size_t f = 0; f < 6; ++f) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        EXPECT_EQ(out[f * channels + c], c < 2 ? expected[f] : 0.f) << channels << " channels, frame " << f;
      }
    }
  }
}

TEST(OutputMixer, SpeakingHoldsAfterTheVoiceAndAudibleIsRecorded) {
  Fixture fx;
  EXPECT_EQ(fx.shared.last_audible_ms.load(), 0u);
  fx.clock.advance(1s);
  std::vector<float> click(1, 0.02f);
  fx.voice(click);
  // 10 ms blocks: the envelope stays above 0.01 for about 35 ms, then the 0.3 s
  // hold runs out.
  std::size_t speaking_blocks = 0;
  for (int b = 0; b < 60; ++b) {
    fx.block(480);
    if (b == 0) {
      EXPECT_EQ(fx.shared.last_audible_ms.load(), 1001u);
      EXPECT_EQ(fx.shared.speaking_until_ms.load(), 1150u);
    }
    if (fx.shared.speaking_until_ms.load() != 0) ++speaking_blocks;
  }
  // The click stays above 0.01 for 1664 frames and the hold lasts 14400 more, 16064 in all. That
  // is 33.5 blocks of 480, so 33 blocks end with the hold still running.
  EXPECT_NEAR(static_cast<double>(speaking_blocks), 33.5, 1.0);
  EXPECT_EQ(fx.shared.speaking_until_ms.load(), 0u);
  EXPECT_EQ(fx.shared.last_audible_ms.load(), 1001u);
  // The last of the 60 blocks starts 590 ms after the first, and each block sets the mark 150 ms
  // past its own start.
  EXPECT_EQ(fx.shared.alive_until_ms.load(), 1000u + 59 * 10 + 150);
}

TEST(OutputMixer, MutedEmptiesTheRingAndPlaysSilence) {
  Fixture fx;
  fx.voice(std::vector<float>(4800, 0.5f));
  fx.block(480);
  // Shows that the voice was speaking before the mute, so the zero checked later comes from
  // muting.
  ASSERT_NE(fx.shared.speaking_until_ms.load(), 0u);
  fx.muted->store(true);
  const auto out = fx.block(480);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.f; }));
  EXPECT_TRUE(fx.ring->empty());
  EXPECT_EQ(fx.shared.speaking_until_ms.load(), 0u);
  EXPECT_EQ(fx.shared.level.load(), 0.f);
}

TEST(OutputMixer, DisabledBusyOrDetachedStreamsPlaySilence) {
  Fixture fx;
  fx.voice(std::vector<float>(4800, 0.5f));
  auto all_zero = [](const std::vector<float>& v) { return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.f; }); };

  fx.mixer.set_enabled(false);
  EXPECT_TRUE(all_zero(fx.block(480)));
  EXPECT_EQ(fx.shared.alive_until_ms.load(), 0u);
  fx.mixer.set_enabled(true);

  {
    // The output thread holds the lock (a flush): the block does not wait.
    auto lock = fx.mixer.lock_state();
    std::vector<float> buf(960, 0.5f);
    // The block runs on its own thread because trying a std::mutex the calling thread already owns
    // is undefined.
    std::thread callback([&] { fx.mixer.mix(std::span(buf), {}); });
    callback.join();
    EXPECT_TRUE(all_zero(buf));
    // The disabled block moved the clock to 10 ms without marking the stream alive; the busy block
    // does mark it.
    EXPECT_EQ(fx.shared.alive_until_ms.load(), 10u + 150);
  }
  EXPECT_EQ(fx.ring->size(), 4800u) << "nothing was consumed while busy";

  {
    // This scope must close before the next block, which tries the same lock on this thread.
    auto lock = fx.mixer.lock_state();
    fx.mixer.state().ring.reset();  // taken away by a device change
  }
  EXPECT_TRUE(all_zero(fx.block(480)));
}

TEST(OutputMixer, SixteenBitPathConvertsAndHandlesBlocksLargerThanItsScratch) {
  Fixture fx(2);
  std::vector<float> voice(3000);
  // The pattern repeats every 7 samples, which does not divide 1024, so a piece that restarted or
  // skipped samples would be out of step with the expected values.
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<float>(i % 7) / 3.f - 1.f;  // -1 .. 1
  fx.voice(voice);
  // Mixed as pieces of 1024, 1024 and 952 frames.
  std::vector<std::int16_t> out(2 * 3000);  // scratch holds 1024 frames
  fx.mixer.mix(std::span(out), {});
  for (std::size_t f = 0; f < voice.size(); ++f) {
    const auto expected = static_cast<std::int16_t>(std::clamp(voice[f] * 32767.f, -32768.f, 32767.f));
    ASSERT_EQ(out[2 * f], expected) << f;
    ASSERT_EQ(out[2 * f + 1], expected) << f;
  }
}

// --- passthrough under the voice ---

struct PassthroughFixture : Fixture {
  explicit PassthroughFixture(bool with_alternate, std::uint32_t channels = 2) : Fixture(channels) {
    primary = std::make_shared<PassthroughRing>(5 * 48000);
    if (with_alternate) alternate = std::make_shared<PassthroughRing>(5 * 48000);
    shared.install_passthrough(PassthroughSource(primary, alternate, 0, 48000));
    shared.passthrough_enabled = true;
  }
  // `n` frames of constant (0.4, 0.2), the alternate (voices removed) at (0.1, 0.1).
  void feed(std::size_t n, bool alternate_matches = true) {
    // The key runs on across calls, so frames fed later continue the sequence.
    for (std::size_t i = 0; i < n; ++i, ++key) {
      primary->push({key, 0.4f, 0.2f});
      // The offset puts the alternate's keys far beyond the primary's in these tests, so none of
      // them match.
      if (alternate) alternate->push({alternate_matches ? key : key + 1000000, 0.1f, 0.1f});
    }
  }
  // 0 means the voices are at full volume; a volume of 25 % settles at 0.75.
  float mix_amount() {
    std::lock_guard lock(shared.passthrough_mutex);
    return shared.passthrough->mix_amount();
  }
  std::shared_ptr<PassthroughRing> primary, alternate;
  std::uint64_t key = 0;
};

TEST(OutputMixer, PassthroughDucksToTheVoicesVolumeWhileTheVoiceSpeaks) {
  for (bool with_alternate : {true, false}) {
    SCOPED_TRACE(with_alternate ? "crossfade to the alternate" : "attenuation");
    PassthroughFixture fx(with_alternate);
    fx.volume->store(25);
    // Five seconds of passthrough outlast the 408 blocks, or 4.08 s, mixed below.
    fx.feed(5 * 48000);
    fx.voice(std::vector<float>(480, 0.3f));
    // 20 ms after the voice is audible the voices are at 25 %.
    fx.block(480);
    // The voice ended with the first block, so this one holds passthrough alone, and its last
    // frame lies at the end of the 20 ms ramp. Left is 0.175 with the alternate and 0.1 without;
    // right is 0.125 or 0.05.
    const auto out = fx.block(480);
    EXPECT_NEAR(fx.mix_amount(), 0.75f, 1e-4f);
    const float left = with_alternate ? 0.4f + 0.75f * (0.1f - 0.4f) : 0.4f * 0.25f;
    EXPECT_NEAR(out.back(), 0.2f + 0.75f * ((with_alternate ? 0.1f : 0.f) - 0.2f), 1e-4f);
    EXPECT_NEAR(out[out.size() - 2], left, 1e-4f);
    EXPECT_EQ(fx.shared.alternate_in_use.load(), with_alternate);
    // Quiet voice: still ducked until 4 s after it was last audible.
    for (int b = 0; b < 398; ++b) fx.block(480);
    // The 400th block starts at 3990 ms, still inside the window. The next one starts at 4000 ms
    // and begins the restore, which needs six of the eight blocks that follow.
    EXPECT_NEAR(fx.mix_amount(), 0.75f, 1e-4f);
    for (int b = 0; b < 8; ++b) fx.block(480);  // 4 s passed, then 60 ms
    EXPECT_NEAR(fx.mix_amount(), 0.f, 1e-4f);
    EXPECT_FALSE(fx.shared.alternate_in_use.load());
  }
}

TEST(OutputMixer, PassthroughIsNotDuckedAtFullVolumeOrWithoutAMatchingAlternate) {
  {
    PassthroughFixture fx(true);
    fx.volume->store(100);
    fx.feed(4800);
    fx.voice(std::vector<float>(4800, 0.3f));
    for (int b = 0; b < 5; ++b) fx.block(480);
    EXPECT_EQ(fx.mix_amount(), 0.f);
  }
  {
    PassthroughFixture fx(true);
    fx.volume->store(10);
    fx.feed(4800, false);
    fx.voice(std::vector<float>(4800, 0.3f));
    std::vector<float> out;
    for (int b = 0; b < 5; ++b) out = fx.block(480);
    // An alternate that is installed but does not match leaves the voices at full volume, even at
    // 10 %; there is no fallback to plain attenuation.
    EXPECT_EQ(fx.mix_amount(), 0.f);
    EXPECT_NEAR(out[0], 0.3f + 0.4f, 1e-6f) << "primary unducked under the voice";
    EXPECT_FALSE(fx.shared.alternate_in_use.load());
  }
}

TEST(OutputMixer, PassthroughGoesOnWhileTheVoiceStateIsBusyAndHonoursTheDelayCap) {
  PassthroughFixture fx(false, 1);
  fx.feed(4800);
  {
    auto lock = fx.mixer.lock_state();
    std::vector<float> buf(480, 0.f);
    std::thread callback([&] { fx.mixer.mix(std::span(buf), 2s); });
    callback.join();
    EXPECT_NEAR(buf[0], 0.3f, 1e-6f) << "mono gets (left + right) / 2";
  }
  std::lock_guard lock(fx.shared.passthrough_mutex);
  // A reported delay of 2 s counts as 0.5 s.
  EXPECT_EQ(*fx.shared.passthrough->played_until(), fx.clock.now() + 500ms + 10ms);
}

}  // namespace
}  // namespace omvi::audio::playback
