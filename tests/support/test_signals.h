// Signals and measurements shared by the dsp tests and benchmarks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace omvi::testing {

std::vector<float> sine(double freq_hz, double rate_hz, std::size_t n, double amplitude = 0.5, double phase = 0.0);
// Deterministic white noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t n, unsigned seed, double amplitude = 0.5);

struct ToneFit {
  double amplitude = 0;  // of the fitted sine at the given frequency
  double phase_rad = 0;  // x ~ amplitude * sin(w i + phase_rad)
  double residual_rms = 0;  // what the sine (plus a DC term) does not explain
  double snr_db = 0;
};
// Least-squares fit of a sine of known frequency (any phase) plus DC.
ToneFit fit_tone(std::span<const float> x, double freq_hz, double rate_hz);

double rms(std::span<const float> x);

// fit_tone over consecutive windows of `window` samples: the median amplitude
// and SNR, and the share of windows within `tolerance` of `amplitude` at an SNR
// above `min_snr_db`. For signals a loaded machine may break here and there.
struct WindowedToneFit {
  double median_amplitude = 0;
  double median_snr_db = 0;
  double clean_share = 0;
};
WindowedToneFit fit_tone_windows(std::span<const float> x, double freq_hz, double rate_hz, std::size_t window,
                                 double amplitude, double tolerance = 0.03, double min_snr_db = 30.0);

}  // namespace omvi::testing
