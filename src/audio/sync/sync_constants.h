// Sizes and constants of the delay estimator between the loudspeaker reference
// and the microphone. The window sizes follow from the sample rate; everything
// else is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omvi::audio::sync {

// Samples pushed between two analyses (2/3 s at 24 kHz).
inline constexpr std::uint64_t kAnalysisIntervalSamples = 16'000;

// Peak-to-mean and peak-to-second-peak ratios a measurement must reach while no
// lock is held, and the looser pair while a lock is held.
inline constexpr float kSearchPeakToMean = 10.0f;
inline constexpr float kSearchPeakToSecond = 1.15f;
inline constexpr float kLockedPeakToMean = 8.0f;
inline constexpr float kLockedPeakToSecond = 1.05f;

// The second peak is looked for at least this many lags away from the best one.
inline constexpr std::int64_t kSecondPeakMinDistance = 4;

// The estimator looks for a rival peak beyond the candidate tolerance: a room's
// reflections a few samples from the direct path agree with it for locking.
inline constexpr std::int64_t kRivalPeakMinDistance = 25;

// A room's later paths (reflections, a second driver, a device's own
// processing) arrive within this time after the direct sound and belong to the
// same echo: the estimator locks on the first arrival and no later path within
// it counts as a rival. The echo canceller after the alignment covers them: its
// 512-sample analysis block (21.3 ms at 24 kHz) holds a path this much later
// than the direct sound in the same block.
inline constexpr std::uint32_t kEchoPathWindowMs = 20;

// Within the echo path window before the largest peak, an earlier peak the
// largest does not beat by this ratio is the echo's first arrival (the same
// ratio a rival must be beaten by while searching).
inline constexpr float kFirstArrivalRatio = kSearchPeakToSecond;

// A held lock's lobe stays the first arrival on weaker evidence than made it,
// by the proportion of the peak-to-mean thresholds: the largest peak may beat
// it by this ratio (1.44, 3.2 dB).
inline constexpr float kHeldArrivalRatio = kFirstArrivalRatio * kSearchPeakToMean / kLockedPeakToMean;

// Confirmed candidates within the candidate tolerance that make a lock.
inline constexpr std::size_t kConfirmationsNeeded = 3;
inline constexpr std::size_t kCandidateWindow = 4;
inline constexpr std::int64_t kCandidateToleranceSamples = 24;

// Consecutive misses that drop a lock: max(miss limit, miss tolerance + 1).
inline constexpr std::size_t kMissTolerance = 2;
inline constexpr std::size_t kMissLimit = 3;
inline constexpr std::size_t kMissesToUnlock = kMissLimit > kMissTolerance + 1 ? kMissLimit : kMissTolerance + 1;

// While locked, a measurement further than this from the lock is a jump.
inline constexpr std::int64_t kJumpLimitSamples = 48;

// A lock within this many samples of the applied alignment leaves it as it is.
inline constexpr std::size_t kAlignmentSlackSamples = 2;
static_assert(kAlignmentSlackSamples < kCandidateToleranceSamples);

// Accepted lags whose median is the lock.
inline constexpr std::size_t kHistoryLength = 5;

// Minimum RMS of each window (-60 dBFS); below it the window counts as silent.
// Real microphones pick up a loudspeaker's echo well under -50 dBFS.
inline constexpr float kRmsGate = 0.001f;

// The cross spectrum votes in bands of 1/kVotingBands of the spectrum; a band
// whose power in either window is below kEmptyBandRatio times that window's
// mean band power (-40 dB) holds nothing to correlate and is left out.
inline constexpr std::size_t kVotingBands = 128;
inline constexpr double kEmptyBandRatio = 1e-4;

// Each analysis correlates the running average of the phase-transformed cross
// spectra: this much of the previous average plus the rest of this window's.
inline constexpr float kCrossSpectrumMemory = 0.5f;

// The smallest value that counts as non-zero in the analysis (float epsilon).
inline constexpr float kAnalysisEpsilon = 1.1920929e-7f;

static_assert(kRivalPeakMinDistance > kCandidateToleranceSamples, "a rival peak is a different candidate");
static_assert(kConfirmationsNeeded <= kCandidateWindow, "a lock needs room for its confirmations");
static_assert(kConfirmationsNeeded <= kHistoryLength, "the first lock must fit the lag history");
static_assert(kMissesToUnlock == 3);
static_assert(kCandidateToleranceSamples < kJumpLimitSamples, "acquiring is stricter than following");
static_assert(kLockedPeakToMean < kSearchPeakToMean && kLockedPeakToSecond < kSearchPeakToSecond,
              "a held lock is kept on weaker evidence than it was made on");

// The rate-dependent sizes.
struct SyncSizes {
  std::size_t max_lag_span_samples = 0;  // Y: 600 ms
  std::size_t window_samples = 0;        // W: power of two >= 1 s of samples, at least 4096
  std::size_t max_lag_samples = 0;       // D: min(W - 1, max(Y, 960))
  std::size_t transform_size = 0;        // M = 2W: the zero-padded transform makes the correlation linear
  std::size_t echo_window_samples = 0;   // kEchoPathWindowMs of samples
};

constexpr SyncSizes sync_sizes(std::uint32_t sample_rate_hz) {
  const std::uint64_t f = sample_rate_hz;
  const std::uint64_t span = f * 600 / 1000;
  const std::uint64_t window = span + f * 400 / 1000;
  std::uint64_t w = 4096;
  while (w < window) w *= 2;
  const std::uint64_t d_wanted = span > 960 ? span : 960;
  const std::uint64_t d = d_wanted < w - 1 ? d_wanted : w - 1;
  return SyncSizes{static_cast<std::size_t>(span), static_cast<std::size_t>(w), static_cast<std::size_t>(d),
                   static_cast<std::size_t>(2 * w), static_cast<std::size_t>(f * kEchoPathWindowMs / 1000)};
}

static_assert(sync_sizes(24'000).window_samples == 32'768 && sync_sizes(24'000).max_lag_samples == 14'400);
static_assert(sync_sizes(24'000).transform_size == 65'536);
static_assert(sync_sizes(16'000).window_samples == 16'384 && sync_sizes(16'000).max_lag_samples == 9'600);
static_assert(sync_sizes(8'000).window_samples == 8'192 && sync_sizes(8'000).max_lag_samples == 4'800);
static_assert(sync_sizes(1'000).window_samples == 4'096 && sync_sizes(1'000).max_lag_samples == 960);
static_assert(sync_sizes(0).window_samples == 4'096 && sync_sizes(0).max_lag_samples == 960);
static_assert(sync_sizes(24'000).echo_window_samples == 480 && sync_sizes(16'000).echo_window_samples == 320);
// Later paths of the echo reach beyond the peak's own lobe and the candidate tolerance.
static_assert(sync_sizes(24'000).echo_window_samples > static_cast<std::size_t>(kRivalPeakMinDistance));
// The analysis sees every lag it may report within one window.
static_assert(sync_sizes(48'000).max_lag_samples < sync_sizes(48'000).window_samples);

}  // namespace omvi::audio::sync
