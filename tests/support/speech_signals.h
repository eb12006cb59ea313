// Signals for the estimator's tests and benchmarks: seeded noise, a
// speech-like signal, and pairs with a known delay between them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace omvi::testing {

inline std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float rms = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Noise through two resonances (vowel-like formants) under a syllable envelope
// of about 4 Hz with short pauses between words, at `rate_hz`.
inline std::vector<float> speech_like(std::size_t n, std::uint32_t seed, std::uint32_t rate_hz = 24'000) {
  const std::vector<float> e = white_noise(n, seed, 1.0f);
  std::vector<float> x(n);
  const double pi = 3.14159265358979;
  const auto resonator = [&](double f_hz, double r) {
    return std::pair<double, double>{2.0 * r * std::cos(2.0 * pi * f_hz / rate_hz), -r * r};
  };
  const auto [a1, a2] = resonator(700.0, 0.97);
  const auto [b1, b2] = resonator(1800.0, 0.95);
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = e[i] + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    const double z = e[i] + b1 * z1 + b2 * z2;
    z2 = z1;
    z1 = z;
    const double t = static_cast<double>(i) / rate_hz;
    const double syllable = std::pow(std::sin(pi * 4.0 * t), 2.0);
    const double word = std::fmod(t, 1.3) < 1.0 ? 1.0 : 0.05;  // a pause of 0.3 s every 1.3 s
    x[i] = static_cast<float>(0.004 * (y + 0.6 * z) * syllable * word);
  }
  return x;
}

// A reference and the microphone hearing it `lag` samples later (earlier for a
// negative lag), scaled by `gain`, both `n` samples long and without gaps.
struct DelayedPair {
  std::vector<float> reference;
  std::vector<float> mic;
};

inline DelayedPair delayed_pair(const std::vector<float>& source, std::size_t n, std::int64_t lag, float gain) {
  // source must hold n + 2|lag| samples; reference[i] = source[i + |lag|].
  const auto pad = static_cast<std::size_t>(lag < 0 ? -lag : lag);
  DelayedPair p{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    p.reference[i] = source[i + pad];
    p.mic[i] = gain * source[static_cast<std::size_t>(static_cast<std::int64_t>(i + pad) - lag)];
  }
  return p;
}

}  // namespace omvi::testing
