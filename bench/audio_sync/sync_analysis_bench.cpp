// The delay estimator's cost at the live session rate (24 kHz).
//
// Anchor: one 20 ms chunk of real time. One analysis (two forward and one
// inverse real FFT of 65,536 points, the phase transform and the scan of
// 28,801 lags) runs every 16,000 samples and must stay under 5 ms on one core;
// the per-chunk cost (ring copy, delay lines, the analysis spread over the
// chunks between two analyses) must stay far below 20 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/common/stream_format.h"
#include "audio/dsp/real_fft.h"
#include "audio/sync/gcc_phat.h"
#include "audio/sync/sync_constants.h"
#include "audio/sync/sync_estimator.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::sync {
namespace {

constexpr std::uint32_t kRate = audio::common::kStreamSampleRateHz;
constexpr std::size_t kChunk = audio::common::kChunkSamples;
constexpr SyncSizes kSizes = sync_sizes(kRate);

testing::DelayedPair echo_pair(std::size_t n) {
  return testing::delayed_pair(testing::gaussian_noise(n + 6000, 1), n, 3000, 0.5f);
}

// The FFT alone, for the share of the analysis it takes.
void BM_KissFftRealForward65536(benchmark::State& state) {
  dsp::RealFft fft(kSizes.transform_size);
  const std::vector<float> in = testing::gaussian_noise(kSizes.transform_size, 2);
  std::vector<std::complex<float>> out(fft.num_bins());
  for (auto _ : state) {
    fft.forward(in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KissFftRealForward65536)->Unit(benchmark::kMicrosecond);

// One GCC-PHAT analysis of two 32,768-sample windows at 24 kHz.
void BM_GccPhatAnalysis24k(benchmark::State& state) {
  GccPhat phat(kSizes.window_samples, kSizes.max_lag_samples);
  const auto pair = echo_pair(kSizes.window_samples);
  for (auto _ : state) {
    auto peak = phat.analyse(pair.reference, pair.mic);
    benchmark::DoNotOptimize(peak);
  }
}
BENCHMARK(BM_GccPhatAnalysis24k)->Unit(benchmark::kMillisecond);

// One analysis as the estimator runs it: each feed of 16,000 samples copies
// them into the rings and triggers one analysis (unrolling the rings, the RMS
// gate, the correlation and the lock decision).
void BM_SyncEstimatorAnalysis24k(benchmark::State& state) {
  const auto pair = echo_pair(kSizes.window_samples + 8 * kAnalysisIntervalSamples);
  SyncEstimator estimator(kRate);
  estimator.feed(std::span(pair.mic).first(kSizes.window_samples),
                 std::span(pair.reference).first(kSizes.window_samples));
  std::size_t at = kSizes.window_samples;
  benchmark::IterationCount analyses = 0;
  for (auto _ : state) {
    if (at + kAnalysisIntervalSamples > pair.mic.size()) at = 0;
    const SyncFeed f = estimator.feed(std::span(pair.mic).subspan(at, kAnalysisIntervalSamples),
                                      std::span(pair.reference).subspan(at, kAnalysisIntervalSamples));
    at += kAnalysisIntervalSamples;
    analyses += f.report && !std::holds_alternative<SyncNotReady>(*f.report);
  }
  if (analyses != state.iterations()) state.SkipWithError("a feed did not analyse");
}
BENCHMARK(BM_SyncEstimatorAnalysis24k)->Unit(benchmark::kMillisecond);

// The per-chunk path: feeding and aligning one 20 ms pair, with the analyses
// that fall due spread over the chunks between them.
void BM_SyncEstimatorChunk24k(benchmark::State& state) {
  const auto pair = echo_pair(kSizes.window_samples * 4);
  SyncEstimator estimator(kRate);
  std::vector<float> mic_out(kChunk), ref_out(kChunk);
  std::size_t at = 0;
  for (auto _ : state) {
    const auto m = std::span(pair.mic).subspan(at, kChunk);
    const auto r = std::span(pair.reference).subspan(at, kChunk);
    at = at + 2 * kChunk > pair.mic.size() ? 0 : at + kChunk;
    auto f = estimator.feed(m, r);
    estimator.align(m, r, mic_out, ref_out);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(mic_out.data());
  }
}
BENCHMARK(BM_SyncEstimatorChunk24k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace omvi::audio::sync

BENCHMARK_MAIN();
