#include "audio/sync/gcc_phat.h"

#include <gtest/gtest.h>

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "audio/dsp/real_fft.h"
#include "audio/sync/sync_constants.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::sync {
namespace {

using testing::delayed_pair;
using testing::speech_like;
using testing::gaussian_noise;

constexpr SyncSizes k24k = sync_sizes(24'000);

enum class Signal { noise, speech_like };

std::vector<float> make_source(Signal s, std::size_t n, std::uint32_t seed) {
  return s == Signal::noise ? gaussian_noise(n, seed) : speech_like(n, seed);
}

TEST(GccPhat, FindsKnownDelaysOnRandomSignals) {
  struct Case {
    const char* name;
    Signal signal;
    std::int64_t lag;
    float echo_gain;
    float noise_rms;  // independent noise added to the microphone
  };
  const Case cases[] = {
      {"noise, aligned", Signal::noise, 0, 1.0f, 0.0f},
      {"noise, one sample late", Signal::noise, 1, 1.0f, 0.0f},
      {"noise, one sample early", Signal::noise, -1, 1.0f, 0.0f},
      {"noise, one chunk late", Signal::noise, 480, 0.5f, 0.0f},
      {"noise, 125 ms late with room noise", Signal::noise, 3000, 0.3f, 0.03f},
      {"noise, 500 samples early with room noise", Signal::noise, -500, 0.3f, 0.03f},
      {"noise, near the largest positive lag", Signal::noise, 14'000, 0.5f, 0.01f},
      {"noise, near the largest negative lag", Signal::noise, -14'000, 0.5f, 0.01f},
      {"noise, echo quieter than room noise", Signal::noise, 2222, 0.05f, 0.1f},
      {"speech-like, 125 ms late", Signal::speech_like, 3000, 0.4f, 0.001f},
      {"speech-like, 500 samples early", Signal::speech_like, -500, 0.4f, 0.001f},
      {"speech-like, 250 ms late", Signal::speech_like, 6000, 0.2f, 0.001f},
  };
  GccPhat phat(k24k.window_samples, k24k.max_lag_samples);
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t w = k24k.window_samples;
    const std::size_t pad = static_cast<std::size_t>(std::llabs(c.lag));
    auto pair = delayed_pair(make_source(c.signal, w + 2 * pad, seed++), w, c.lag, c.echo_gain);
    if (c.noise_rms > 0) {
      const auto room = gaussian_noise(w, seed++, c.noise_rms);
      for (std::size_t i = 0; i < w; ++i) pair.mic[i] += room[i];
    }
    const auto peak = phat.analyse(pair.reference, pair.mic);
    ASSERT_TRUE(peak);
    EXPECT_EQ(peak->lag_samples, c.lag);
    EXPECT_GE(peak->peak_to_mean, kSearchPeakToMean);
    EXPECT_GE(peak->peak_to_second, kSearchPeakToSecond);
  }
}

// Noise with nothing above `top_hz` at 24 kHz: a 16 kHz source brought to 24 kHz.
std::vector<float> band_limited(std::size_t n, std::uint32_t seed, double low_hz, double top_hz, float rms) {
  std::size_t size = 2;
  while (size < n) size *= 2;
  auto x = gaussian_noise(size, seed, rms);
  dsp::RealFft fft(size);
  std::vector<std::complex<float>> bins(fft.num_bins());
  fft.forward(x, bins);
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const double hz = 24'000.0 * static_cast<double>(k) / static_cast<double>(size);
    bins[k] = hz >= low_hz && hz <= top_hz ? bins[k] / static_cast<float>(size) : std::complex<float>(0.0f, 0.0f);
  }
  fft.inverse(bins, x);
  x.resize(n);
  return x;
}

TEST(GccPhat, BandLimitedPairWithASharedComponentInItsEmptyBandFindsTheEcho) {
  // Both streams carry the same faint sound above 8 kHz at the same instant (a
  // converter's artefacts), the echo sits below 8 kHz in room noise 10 dB louder
  // than itself. Bins of the empty band must not vote, or the peak lands at lag 0.
  const std::size_t w = k24k.window_samples;
  const std::int64_t lag = 3160;
  const auto source = band_limited(w + 2 * lag, 1, 0.0, 8'000.0, 0.1f);
  auto pair = delayed_pair(source, w, lag, 0.3f);
  const auto room = band_limited(w, 2, 0.0, 8'000.0, 0.1f);
  const auto shared = band_limited(w, 3, 8'500.0, 12'000.0, 1e-5f);
  for (std::size_t i = 0; i < w; ++i) {
    pair.mic[i] += room[i] + shared[i];
    pair.reference[i] += shared[i];
  }
  GccPhat phat(w, k24k.max_lag_samples);
  const auto peak = phat.analyse(pair.reference, pair.mic);
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->lag_samples, lag);
  EXPECT_GE(peak->peak_to_mean, kSearchPeakToMean);
}

TEST(GccPhat, UncorrelatedSignalsStayBelowTheSearchThreshold) {
  GccPhat phat(k24k.window_samples, k24k.max_lag_samples);
  for (std::uint32_t seed = 100; seed < 120; ++seed) {
    SCOPED_TRACE(seed);
    const auto ref = gaussian_noise(k24k.window_samples, seed);
    const auto mic = seed % 2 ? gaussian_noise(k24k.window_samples, seed + 1000)
                              : speech_like(k24k.window_samples, seed + 1000);
    const auto peak = phat.analyse(ref, mic);
    ASSERT_TRUE(peak);
    EXPECT_LT(peak->peak_to_mean, kLockedPeakToMean);
  }
}

TEST(GccPhat, ConstantOrSilentWindowsGiveNoPeak) {
  GccPhat phat(4096, 960);
  const std::vector<float> silence(4096, 0.0f);
  const std::vector<float> dc(4096, 0.25f);  // nothing left once the mean is removed
  const auto noise = gaussian_noise(4096, 3);
  EXPECT_FALSE(phat.analyse(silence, silence));
  EXPECT_FALSE(phat.analyse(noise, dc));
  EXPECT_FALSE(phat.analyse(silence, noise));
  // Windows of the wrong length are refused rather than read out of bounds.
  EXPECT_FALSE(phat.analyse(std::span(noise).first(100), noise));
}

TEST(GccPhat, PeakSearchRatiosAndTieBreak) {
  const std::size_t m = 64;
  const std::size_t d = 10;
  std::vector<float> corr(m, 0.0f);
  const auto at = [&](std::int64_t lag) -> float& {
    return corr[static_cast<std::size_t>(lag >= 0 ? lag : static_cast<std::int64_t>(m) + lag)];
  };
  for (std::int64_t lag = -10; lag <= 10; ++lag) at(lag) = 1.0f;
  at(7) = -8.0f;  // the magnitude counts
  at(-7) = 8.0f;  // an equal magnitude at a more negative lag wins
  at(-5) = 4.0f;  // within 3 lags of the best: not a second peak
  at(3) = 2.0f;
  at(20) = 100.0f;  // beyond the maximum lag: not searched
  const auto peak = find_phat_peak(corr, d);
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->lag_samples, -7);
  EXPECT_FLOAT_EQ(peak->peak, 8.0f);
  double sum = 0;
  for (std::int64_t lag = -10; lag <= 10; ++lag) sum += std::fabs(at(lag));
  EXPECT_FLOAT_EQ(peak->peak_to_mean, static_cast<float>(8.0 / ((sum - 8.0) / 20.0)));
  EXPECT_FLOAT_EQ(peak->peak_to_second, 1.0f);  // the equal peak at +7 is the second peak

  std::vector<float> flat(m, 0.0f);
  EXPECT_FALSE(find_phat_peak(flat, d));
}

TEST(GccPhat, AnEchoWindowTellsTheFirstArrivalFromRivals) {
  // Correlations made by hand: a floor of 0.1 and a few peaks. The window is
  // 480 lags, the rival distance 25, the first-arrival ratio 1.15 (0.87), the
  // held one 1.44 (0.69).
  const std::size_t m = 4096;
  const std::size_t d = 1500;
  const PeakSearch search{25, 480, 1.15f, 1.44f};
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, float>> peaks;
    std::optional<std::int64_t> held;
    std::int64_t lag;
    std::int64_t strongest;
    float peak_to_second;
  };
  const Case cases[] = {
      {"a reflection after the direct sound is no rival", {{100, 1.0f}, {155, -0.95f}}, {}, 100, 100, 10.0f},
      {"a reflection larger than the direct sound", {{100, 0.9f}, {155, 1.0f}}, {}, 100, 155, 10.0f},
      {"an earlier peak under the ratio is a rival", {{100, 0.8f}, {155, 1.0f}}, {}, 155, 155, 1.25f},
      {"a later path at the window's end", {{100, 1.0f}, {580, 0.95f}}, {}, 100, 100, 10.0f},
      {"a later path beyond the window is a rival", {{100, 1.0f}, {581, 0.95f}}, {}, 100, 100, 1.0f / 0.95f},
      {"an earlier peak beyond the window is a rival", {{100, 0.95f}, {581, 1.0f}}, {}, 581, 581, 1.0f / 0.95f},
      {"the first arrival is its lobe's top", {{97, 0.88f}, {98, 0.93f}, {99, 0.96f}, {100, 0.9f}, {155, 1.0f}}, {}, 99,
       155, 10.0f},
      {"the converters' lobe at lag 0 is no arrival", {{0, 0.95f}, {300, 1.0f}}, {}, 300, 300, 1.0f / 0.95f},
      {"a peak at lag 0 that is the largest stays", {{0, 1.0f}, {55, 0.9f}}, {}, 0, 0, 10.0f},
      // A held lock's lobe stays the first arrival; the chance lobe before it is then a rival.
      {"a held lock keeps its lobe before a chance lobe", {{150, 0.9f}, {300, 0.95f}, {400, 1.0f}}, 310, 300, 400,
       1.0f / 0.9f},
      {"without the lock the chance lobe is the first arrival", {{150, 0.9f}, {300, 0.95f}, {400, 1.0f}}, {}, 150, 400,
       10.0f},
      {"a held lobe far under the largest lets the first arrival go", {{150, 0.9f}, {300, 0.6f}, {400, 1.0f}}, 300, 150,
       400, 10.0f},
      // The held ratio is looser than the first ratio: a direct sound that dips keeps the lock.
      {"a held lobe dipping under the first ratio stays", {{100, 0.75f}, {400, 1.0f}}, 100, 100, 400, 10.0f},
      {"the same dip without a lock is a rival", {{100, 0.75f}, {400, 1.0f}}, {}, 400, 400, 1.0f / 0.75f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> corr(m, 0.1f);
    for (const auto& [lag, v] : c.peaks) corr[static_cast<std::size_t>(lag >= 0 ? lag : static_cast<std::int64_t>(m) + lag)] = v;
    const auto peak = find_phat_peak(corr, d, search, c.held);
    ASSERT_TRUE(peak);
    EXPECT_EQ(peak->lag_samples, c.lag);
    EXPECT_EQ(peak->strongest_lag_samples, c.strongest);
    EXPECT_FLOAT_EQ(peak->peak, 1.0f);
    EXPECT_NEAR(peak->peak_to_second, c.peak_to_second, 1e-4f);
  }
}

}  // namespace
}  // namespace omvi::audio::sync
