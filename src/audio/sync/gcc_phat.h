// GccPhat: one generalized cross-correlation with phase transform between a
// reference window and a microphone window of equal length W.
//
// Both windows are mean-removed and zero-padded to 2W, so the correlation is
// linear, not circular. A peak at a positive lag means the microphone carries
// the reference that many samples later; a negative lag means it is early.
// Only bins of bands that carry sound in both signals vote: a band (1/128 of
// the spectrum) whose power in either window is more than 40 dB under that
// window's mean band power is left out, so the empty top of a band-limited
// source, brought to a higher rate, cannot pull the peak to lag 0.
// Lags from -max_lag to +max_lag are searched. The strength of the peak is
// given as two ratios: the largest magnitude over the mean of all other lags'
// magnitudes, and over the largest magnitude of a rival, a lag at least 4 lags
// away (or a distance given at construction).
//
// With an echo path window (PeakSearch::echo_window) the search knows a room
// has several paths: a peak earlier than the largest one within the window, that
// the largest does not beat by PeakSearch::first_arrival_ratio, is the echo's
// first arrival (the direct sound, the largest being a reflection) and is the
// lag reported; peaks within the window after the first arrival are later
// paths of the same echo, not rivals. Rivals are the peaks before the first
// arrival by more than the rival distance, or after it by more than the window.
//
// All buffers and FFT plans are allocated at construction; analyse() allocates
// nothing. Thread: one thread at a time (the capture processing thread).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp/real_fft.h"
#include "audio/sync/sync_constants.h"

namespace omvi::audio::sync {

struct PhatPeak {
  std::int64_t lag_samples = 0;  // the reported lag: the first arrival, else the largest peak's
  float peak = 0.0f;             // the largest magnitude of the correlation
  float peak_to_mean = 0.0f;     // peak / mean magnitude of the other lags
  float peak_to_second = 0.0f;   // peak / largest magnitude of a rival
  std::int64_t strongest_lag_samples = 0;  // the largest magnitude's lag; among equal ones the most negative
};

// How the peak search tells rivals from the echo's own paths.
struct PeakSearch {
  // Lags nearer than this to the reported one are its own lobe, not rivals.
  std::int64_t rival_distance = kSecondPeakMinDistance;
  // Lags up to this many after the reported one are later paths of the same
  // echo; 0 treats every peak beyond the rival distance as a rival.
  std::int64_t echo_window = 0;
  // An earlier peak within the window that the largest does not beat by this
  // ratio is the first arrival.
  float first_arrival_ratio = kFirstArrivalRatio;
  // A held lag's lobe the largest does not beat by this ratio stays the first arrival.
  float held_arrival_ratio = kHeldArrivalRatio;
};

class GccPhat {
 public:
  // `window_samples` must be at least 1 and `max_lag_samples` below it. With a
  // `memory` m in (0, 1) each analysis correlates the running average of the
  // phase-transformed cross spectra, m times the previous average plus (1 - m)
  // times this window's; 0 analyses every window alone.
  // `search` tells rivals from the echo's own paths.
  GccPhat(std::size_t window_samples, std::size_t max_lag_samples, float memory = 0.0f, PeakSearch search = {});

  // Forgets the averaged cross spectrum (the next analysis starts afresh).
  void forget();

  std::size_t window_samples() const { return window_samples_; }
  std::size_t max_lag_samples() const { return max_lag_samples_; }
  std::size_t transform_size() const { return fft_.size(); }

  // The two analysis windows, oldest sample first. Fill them, then analyse().
  std::span<float> reference_window() { return {padded_reference_.data(), window_samples_}; }
  std::span<float> mic_window() { return {padded_mic_.data(), window_samples_}; }

  // Correlates the two windows (and overwrites them). Returns nothing when no
  // lag's magnitude rises above the float epsilon or a transform fails.
  // `held_lag`: the lock the caller holds (see find_phat_peak).
  std::optional<PhatPeak> analyse(std::optional<std::int64_t> held_lag = std::nullopt);

  // Copies the two windows in and analyses them (tests, tools, benchmarks).
  std::optional<PhatPeak> analyse(std::span<const float> reference, std::span<const float> mic);

  // The correlation of the last analysis, indexed by lag (-max_lag..+max_lag).
  float correlation_at(std::int64_t lag) const;

 private:
  std::size_t window_samples_;
  std::size_t max_lag_samples_;
  PeakSearch search_;
  dsp::RealFft fft_;
  std::vector<float> padded_reference_;  // 2W; also holds the correlation after analyse()
  std::vector<float> padded_mic_;        // 2W
  std::vector<std::complex<float>> reference_spectrum_;
  std::vector<std::complex<float>> mic_spectrum_;  // becomes the cross spectrum
  std::size_t band_bins_;                          // bins per voting band
  std::vector<double> reference_band_power_;
  std::vector<double> mic_band_power_;
  float memory_;
  std::vector<std::complex<float>> averaged_cross_;  // empty without memory
};

// The peak search over a linear correlation of a transform of size
// correlation.size(), whose negative lags wrap around to its end: the largest
// magnitude within ±max_lag (the most negative lag among equal ones), the first
// arrival before it (see above) and the two ratios. Nothing when no magnitude
// rises above the float epsilon. No lobe within the rival distance of lag 0
// (the converters' shared artefact) is a first arrival unless it is the
// largest. With a `held_lag` (a lock), the largest lobe within the candidate
// tolerance of it stays the first arrival while it lies within the window
// before the largest peak and the largest does not beat it by the held ratio:
// neither a chance lobe before it nor a moment when it falls under the first
// ratio moves a held lock.
std::optional<PhatPeak> find_phat_peak(std::span<const float> correlation, std::size_t max_lag_samples,
                                       PeakSearch search = {}, std::optional<std::int64_t> held_lag = std::nullopt);

// Root mean square of a window: sqrt(sum x^2 / n); 0 for an empty one.
float window_rms(std::span<const float> window);

}  // namespace omvi::audio::sync
