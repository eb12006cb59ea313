/*
 * Drives the compressor with noise and sine tones and checks the length, pitch, smoothness and
 * exactness of what comes out. A test appends a whole signal to a SampleFifo and drains it through
 * run(), or calls produce() itself when it needs a limit on the visible samples or a half-used
 * queue. Noise serves where output has to equal input sample for sample, sines where pitch and
 * steps between samples are measured.
 */
#include "audio/dsp/tempo_compressor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_signals.h"

namespace omvi::audio::dsp {
namespace {

constexpr double kRate = 24000;

// Runs the stage the way the playback engine does: blocks of at least 240.
std::vector<float> run(TempoCompressor& tempo, common::SampleFifo& pending, double speed, std::size_t max_blocks = ~0u) {
  std::vector<float> out;
  for (std::size_t b = 0; b < max_blocks && !pending.empty(); ++b) {
    // A call that adds nothing ends the run, otherwise samples left in the queue would keep the
    // loop turning.
    if (tempo.produce(pending, speed, out, 240) == 0) break;
  }
  return out;
}

// Frequency from the mean spacing of rising zero crossings (linear interpolation).
double measured_frequency(std::span<const float> x) {
  // -1 means no crossing seen yet; real crossing times are never negative.
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // The crossing lies where the line between the two samples meets zero: from -0.1 to 0.3 it
      // is 0.1 / 0.4 = 0.25 of a sample after i - 1.
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  // Crossings enclose one period fewer than their count: 11 of them across 1600 samples give 10 *
  // 24000 / 1600 = 150 Hz. With fewer than two there is no spacing to divide by, so the result is
  // 0.
  return count > 1 ? (count - 1) * kRate / (last - first) : 0;
}

// Largest jump between neighbouring samples. A 440 Hz sine of amplitude 0.5 moves by at most about
// 0.058 per sample at 24 kHz, so a click stands out.
float max_step(std::span<const float> x) {
  float m = 0;
  for (std::size_t i = 1; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - x[i - 1]));
  return m;
}

TEST(TempoCompressor, SpeedFollowsTheBacklog) {
  struct Case {
    // 0.29 and 0.3 pin the jump to 1.05; 1.3 s gives 1.05 + 0.1 * (1.3 - 0.8) = 1.1; 60 s shows
    // the cap.
    double buffered_s, speed;
  } cases[] = {{0.0, 1.0}, {0.29, 1.0}, {0.3, 1.05}, {0.8, 1.05}, {1.3, 1.1}, {2.3, 1.2}, {3.3, 1.3}, {60, 1.3}};
  for (const auto& c : cases) EXPECT_NEAR(TempoCompressor::speed_for_buffered(c.buffered_s), c.speed, 1e-9) << c.buffered_s;
}

TEST(TempoCompressor, CopiesUnchangedAtSpeedOneOrWithLessThan100msQueued) {
  const auto x = testing::uniform_noise(24000, 5);
  {
    TempoCompressor tempo;
    common::SampleFifo pending;
    pending.append(x);
    EXPECT_EQ(run(tempo, pending, 1.0), x);
  }
  {
    // Short chunks that are played as they arrive never reach 2400 samples.
    TempoCompressor tempo;
    common::SampleFifo pending;
    std::vector<float> out;
    for (std::size_t pos = 0; pos < x.size(); pos += 480) {
      // The queue is emptied before the next chunk arrives, so it holds at most 480 samples, and
      // even speed 1.3 has to give a plain copy.
      pending.append(std::span(x).subspan(pos, 480));
      while (!pending.empty()) tempo.produce(pending, 1.3, out, 240);
    }
    EXPECT_EQ(out, x);
    EXPECT_FALSE(tempo.active());
  }
}

TEST(TempoCompressor, CompressesByTheSpeedAndKeepsPitchWithoutClicks) {
  for (double freq : {150.0, 440.0, 1000.0}) {
    SCOPED_TRACE(freq);
    const std::size_t n = 10 * 24000;
    const auto x = testing::sine(freq, kRate, n, 0.5);
    TempoCompressor tempo;
    common::SampleFifo pending;
    pending.append(x);
    const auto out = run(tempo, pending, 1.3);
    // 240000 samples at 1.3 should give about 184615, with 1% or some 1846 samples of room.
    EXPECT_NEAR(static_cast<double>(out.size()), n / 1.3, 0.01 * n / 1.3);
    // Playing the samples faster instead would raise 440 Hz to 572 Hz, far outside the 1%.
    EXPECT_NEAR(measured_frequency(out), freq, 0.01 * freq);
    // A splice that fell out of phase would show as a step well above the tone's own.
    EXPECT_LT(max_step(out), 1.2f * max_step(x));
  }
}

TEST(TempoCompressor, FinishingContinuesExactlyWhereCompressionStopped) {
  const auto x = testing::sine(300, kRate, 48000, 0.5, 0.3);
  TempoCompressor tempo;
  common::SampleFifo pending;
  pending.append(x);
  // Twenty blocks add at most 600 samples each, 12000 in all, which uses up only about a third of
  // the input, so compression is still running afterwards.
  run(tempo, pending, 1.3, 20);
  ASSERT_TRUE(tempo.active());
  // Taken before the next produce(), which changes both the queue and the read position.
  const std::size_t unconsumed = tempo.unconsumed(pending);
  // A limit on what may be read (the gate's pause) ends compression exactly there.
  std::vector<float> rest;
  EXPECT_EQ(tempo.produce(pending, 1.3, rest, 240, 50), 50u);
  EXPECT_FALSE(tempo.active());
  EXPECT_EQ(tempo.unconsumed(pending), unconsumed - 50);
  const auto more = run(tempo, pending, 1.0);
  rest.insert(rest.end(), more.begin(), more.end());
  // Equal lengths show that the switch to plain copying neither loses nor repeats a sample.
  ASSERT_EQ(rest.size(), unconsumed);
  const auto tail = std::span(x).last(unconsumed);
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_NEAR(rest[i], tail[i], 1e-6f) << i;
}

TEST(TempoCompressor, ResetStartsFromTheNewFrontAndVisibleLimitsTheInput) {
  const auto x = testing::uniform_noise(20000, 9);
  TempoCompressor tempo;
  common::SampleFifo pending;
  pending.append(x);
  std::vector<float> out;
  tempo.produce(pending, 1.3, out, 2000);
  ASSERT_TRUE(tempo.active());
  // A cut: the spent samples and 1000 more go.
  const std::size_t front = x.size() - pending.size() + tempo.consumed() + 1000;
  // The drop changes pending.size(), so front is worked out before it: with 17000 samples pending
  // and 400 of them spent, front is 3000 + 400 + 1000 = 4400. consumed() is likewise read before
  // reset().
  pending.drop_front(tempo.consumed() + 1000);
  tempo.reset();
  out.clear();
  EXPECT_EQ(tempo.produce(pending, 1.0, out, 300, 100), 100u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), x.begin() + static_cast<std::ptrdiff_t>(front)));
  // With nothing visible the call adds nothing, although samples are still queued.
  EXPECT_EQ(tempo.produce(pending, 1.0, out, 300, 0), 0u);
}

}  // namespace
}  // namespace omvi::audio::dsp
