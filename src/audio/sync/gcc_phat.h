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
// given as two ratios: the peak over the mean of all other lags' magnitudes,
// and the peak over the largest magnitude at least 4 lags away (or a distance
// given at construction).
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
  std::int64_t lag_samples = 0;  // the best lag; among equal magnitudes the most negative
  float peak = 0.0f;             // magnitude of the correlation at the best lag
  float peak_to_mean = 0.0f;     // peak / mean magnitude of the other lags
  float peak_to_second = 0.0f;   // peak / largest magnitude at least 4 lags away
};

class GccPhat {
 public:
  // `window_samples` must be at least 1 and `max_lag_samples` below it. With a
  // `memory` m in (0, 1) each analysis correlates the running average of the
  // phase-transformed cross spectra, m times the previous average plus (1 - m)
  // times this window's; 0 analyses every window alone.
  // The second peak is looked for at least `second_peak_distance` lags from the best.
  GccPhat(std::size_t window_samples, std::size_t max_lag_samples, float memory = 0.0f,
          std::int64_t second_peak_distance = kSecondPeakMinDistance);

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
  std::optional<PhatPeak> analyse();

  // Copies the two windows in and analyses them (tests, tools, benchmarks).
  std::optional<PhatPeak> analyse(std::span<const float> reference, std::span<const float> mic);

  // The correlation of the last analysis, indexed by lag (-max_lag..+max_lag).
  float correlation_at(std::int64_t lag) const;

 private:
  std::size_t window_samples_;
  std::size_t max_lag_samples_;
  std::int64_t second_peak_distance_;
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
// magnitude within ±max_lag (the most negative lag among equal ones) and its
// two ratios. Nothing when no magnitude rises above the float epsilon.
std::optional<PhatPeak> find_phat_peak(std::span<const float> correlation, std::size_t max_lag_samples,
                                       std::int64_t second_peak_distance = kSecondPeakMinDistance);

// Root mean square of a window: sqrt(sum x^2 / n); 0 for an empty one.
float window_rms(std::span<const float> window);

}  // namespace omvi::audio::sync
