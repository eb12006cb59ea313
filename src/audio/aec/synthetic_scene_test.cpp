// The generated echo scenes measure the canceller only as honestly as their
// test signal resembles speech: most energy low, a few per cent above 4 kHz.
// A signal with a large share high up (where a suppressor has an easy time)
// flatters any design.
#include "audio/aec/synthetic_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "audio/dsp/real_fft.h"

namespace omvi::audio::aec {
namespace {

constexpr double kRate = 24000.0;

// Shares of the signal's energy in [lo, hi) Hz, from Hann-windowed frames.
struct BandShares {
  std::vector<double> power;  // per bin, summed over frames
  double share(double lo_hz, double hi_hz) const {
    double in = 0.0, all = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double f = k * kRate / (2.0 * (power.size() - 1));
      all += power[k];
      if (f >= lo_hz && f < hi_hz) in += power[k];
    }
    return in / all;
  }
};

BandShares band_shares(const std::vector<float>& x) {
  constexpr std::size_t kFrame = 512;
  dsp::RealFft fft(kFrame);
  std::vector<float> frame(kFrame);
  std::vector<std::complex<float>> bins(fft.num_bins());
  BandShares out{std::vector<double>(fft.num_bins(), 0.0)};
  for (std::size_t start = 0; start + kFrame <= x.size(); start += kFrame) {
    for (std::size_t n = 0; n < kFrame; ++n)
      frame[n] = x[start + n] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFrame));
    fft.forward(frame, bins);
    for (std::size_t k = 0; k < bins.size(); ++k) out.power[k] += std::norm(bins[k]);
  }
  return out;
}

TEST(SyntheticScene, TestSignalHasTheSpectrumOfSpeech) {
  struct Talker {
    double f0_hz;
    std::uint32_t seed;
  };
  // Both talkers of a scene (make_scene's seeds 2s+1 and 2s+2), tuning and measuring.
  const Talker talkers[] = {{120.0, 3}, {210.0, 4}, {120.0, 2 * kMeasuringSeed + 1}, {210.0, 2 * kMeasuringSeed + 2}};
  for (const Talker& t : talkers) {
    SCOPED_TRACE(::testing::Message() << "f0 " << t.f0_hz << " Hz, seed " << t.seed);
    const auto x = speech_like(static_cast<std::size_t>(12 * kRate), t.f0_hz, t.seed);
    const BandShares s = band_shares(x);
    EXPECT_GT(s.share(0, 1000), 0.65);
    EXPECT_GT(s.share(1000, 4000), 0.08) << "the formants above the first carry energy";
    EXPECT_GT(s.share(4000, 8000), 0.01);
    EXPECT_LT(s.share(4000, 8000), 0.08);
    EXPECT_GT(s.share(8000, 12001), 0.002) << "the top band is not empty";
    EXPECT_LT(s.share(8000, 12001), 0.04);
  }
}

TEST(SyntheticScene, SeedsGiveRepeatableAndDistinctScenes) {
  const Room room = standard_rooms()[1];
  const auto a = make_scene(SceneKind::double_talk, room, 6.0);
  const auto b = make_scene(SceneKind::double_talk, room, 6.0, kMeasuringSeed);
  EXPECT_EQ(a.mic, b.mic) << "the default is the measuring seed";
  EXPECT_EQ(a.ref, b.ref);
  for (std::uint32_t seed : kTuningSeeds) {
    EXPECT_NE(seed, kMeasuringSeed);
    const auto tuned = make_scene(SceneKind::double_talk, room, 6.0, seed);
    EXPECT_NE(tuned.ref, a.ref) << "seed " << seed;
    EXPECT_NE(tuned.near, a.near) << "seed " << seed;
  }
  // A double-talk scene shorter than the near end's start has only the far end.
  const auto short_scene = make_scene(SceneKind::double_talk, room, 3.0);
  EXPECT_EQ(short_scene.mic.size(), 72000u);
  EXPECT_EQ(short_scene.near_begin, 72000u);
}

}  // namespace
}  // namespace omvi::audio::aec
