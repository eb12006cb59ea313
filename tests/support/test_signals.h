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

}  // namespace omvi::testing
