// Signals and measurements shared by the audio tests, tools and benchmarks:
// tones, seeded noise, two kinds of speech-like sound, echo pairs with a known
// delay, and the fit of a sine to captured samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace omvi::testing {

// amplitude * sin(2 pi freq_hz i / rate_hz + phase).
std::vector<float> sine(double freq_hz, double rate_hz, std::size_t n, double amplitude = 0.5, double phase = 0.0);

// Seeded white noise, evenly spread over [-peak, peak].
std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed, double peak = 0.5);
// Seeded white noise with a normal distribution of the given RMS.
std::vector<float> gaussian_noise(std::size_t n, std::uint32_t seed, float rms = 0.1f);

// Broadband speech-like sound, for correlation and delay estimation: noise
// through two resonances (vowel-like formants) under a syllable envelope of
// about 4 Hz, with a pause of 0.3 s every 1.3 s.
std::vector<float> speech_like(std::size_t n, std::uint32_t seed, std::uint32_t rate_hz = 24'000);

// Tonal speech-like sound, for level gates and tempo changes: words of 150-300
// ms of a voiced tone (180-320 Hz, peak 0.3) separated by 60-120 ms of silence,
// or one unbroken tone when `pauses` is false.
std::vector<float> voiced_words(std::size_t n, std::uint32_t seed, std::uint32_t rate_hz = 24'000, bool pauses = true);

// A reference and the microphone hearing it `lag` samples later (earlier for a
// negative lag), scaled by `gain`, both `n` samples long and without gaps.
// `source` must hold n + 2|lag| samples; reference[i] = source[i + |lag|].
struct DelayedPair {
  std::vector<float> reference;
  std::vector<float> mic;
};
DelayedPair delayed_pair(const std::vector<float>& source, std::size_t n, std::int64_t lag, float gain);

struct ToneFit {
  double amplitude = 0;  // of the fitted sine at the given frequency
  double phase_rad = 0;  // x ~ amplitude * sin(w i + phase_rad)
  double residual_rms = 0;  // what the sine (plus a DC term) does not explain
  double snr_db = 0;
  int zero_crossings = 0;  // of the samples across their mean
};
// Least-squares fit of a sine of known frequency (any phase) plus DC.
ToneFit fit_tone(std::span<const float> x, double freq_hz, double rate_hz);

double rms(std::span<const float> x);

}  // namespace omvi::testing
