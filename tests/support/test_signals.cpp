/*
 * Builds test signals sample by sample and measures captured ones. Each noise generator seeds its
 * own std::mt19937, so no state is shared between calls and a seed repeats its samples with the
 * same standard library; another library's distributions may give different ones. speech_like
 * filters gaussian_noise, and voiced_words joins pieces made by sine. fit_tone goes the other way,
 * recovering amplitude and phase from samples of a tone whose frequency is known.
 */
#include "tests/support/test_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>

namespace omvi::testing {

std::vector<float> sine(double freq_hz, double rate_hz, std::size_t n, double amplitude, double phase) {
  std::vector<float> x(n);
  const double w = 2 * std::numbers::pi * freq_hz / rate_hz;
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(i) + phase));
  return x;
}

std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed, double peak) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-peak, peak);
  std::vector<float> x(n);
  for (auto& v : x) v = static_cast<float>(dist(gen));
  return x;
}

std::vector<float> gaussian_noise(std::size_t n, std::uint32_t seed, float rms) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> x(n);
  for (float& v : x) v = dist(gen);
  return x;
}

std::vector<float> speech_like(std::size_t n, std::uint32_t seed, std::uint32_t rate_hz) {
  const std::vector<float> e = gaussian_noise(n, seed, 1.0f);
  std::vector<float> x(n);
  const double pi = 3.14159265358979;
  const auto resonator = [&](double f_hz, double r) {
    // Feedback coefficients of a two-pole filter; r below 1 makes its ringing die out, and a
    // larger r gives a narrower peak. 700 Hz at 24000 Hz with r = 0.97 gives about 1.908 and
    // -0.941.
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
    // Pauses drop to a twentieth of the level, not to digital silence.
    const double word = std::fmod(t, 1.3) < 1.0 ? 1.0 : 0.05;
    x[i] = static_cast<float>(0.004 * (y + 0.6 * z) * syllable * word);
  }
  return x;
}

std::vector<float> voiced_words(std::size_t n, std::uint32_t seed, std::uint32_t rate_hz, bool pauses) {
  const std::size_t ms = rate_hz / 1000;
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> word(150 * ms, 300 * ms), gap(60 * ms, 120 * ms);
  std::uniform_real_distribution<double> pitch(180, 320);
  std::vector<float> x;
  x.reserve(n);
  while (x.size() < n) {
    // Every word starts at phase 0. Without pauses the first piece already has n samples, so the
    // loop runs once.
    const auto w = sine(pitch(gen), rate_hz, pauses ? word(gen) : n, 0.3);
    x.insert(x.end(), w.begin(), w.end());
    if (pauses) x.insert(x.end(), gap(gen), 0.f);
  }
  // The last word or gap may overshoot n and is cut here.
  x.resize(n);
  return x;
}

DelayedPair delayed_pair(const std::vector<float>& source, std::size_t n, std::int64_t lag, float gain) {
  // With lag 3, reference[0] and mic[3] both read source[3]; with lag -3, mic[0] and reference[3]
  // both read source[6]. The padding keeps the index from going below 0.
  const auto pad = static_cast<std::size_t>(lag < 0 ? -lag : lag);
  DelayedPair p{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    p.reference[i] = source[i + pad];
    p.mic[i] = gain * source[static_cast<std::size_t>(static_cast<std::int64_t>(i + pad) - lag)];
  }
  return p;
}

ToneFit fit_tone(std::span<const float> x, double freq_hz, double rate_hz) {
  // Normal equations for y ~ a sin + b cos + c.
  const double w = 2 * std::numbers::pi * freq_hz / rate_hz;
  double m[3][3] = {};
  double v[3] = {};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double basis[3] = {std::sin(w * static_cast<double>(i)), std::cos(w * static_cast<double>(i)), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += basis[r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
    }
  }
  // Gaussian elimination with partial pivoting.
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    std::swap(m[col], m[pivot]);
    std::swap(v[col], v[pivot]);
    // Clears the column above the pivot as well as below, so no back substitution is needed.
    for (int r = 0; r < 3; ++r) {
      if (r == col || m[col][col] == 0) continue;
      const double f = m[r][col] / m[col][col];
      for (int c = 0; c < 3; ++c) m[r][c] -= f * m[col][c];
      v[r] -= f * v[col];
    }
  }
  double coef[3];
  // A zero pivot leaves its term at 0: at 0 Hz the sine column vanishes and the cosine equals the
  // constant, so the mean lands in coef[1].
  for (int r = 0; r < 3; ++r) coef[r] = m[r][r] != 0 ? v[r] / m[r][r] : 0;
  double err = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double fitted = coef[0] * std::sin(w * static_cast<double>(i)) + coef[1] * std::cos(w * static_cast<double>(i)) + coef[2];
    err += (x[i] - fitted) * (x[i] - fitted);
  }
  double mean = 0;
  for (float v : x) mean += v;
  mean = x.empty() ? 0 : mean / static_cast<double>(x.size());
  ToneFit fit;
  for (std::size_t i = 1; i < x.size(); ++i)
    if ((x[i - 1] < mean) != (x[i] < mean)) ++fit.zero_crossings;
  // a sin + b cos equals A sin(wi + p) with a = A cos p and b = A sin p.
  fit.amplitude = std::hypot(coef[0], coef[1]);
  fit.phase_rad = std::atan2(coef[1], coef[0]);
  fit.residual_rms = x.empty() ? 0 : std::sqrt(err / static_cast<double>(x.size()));
  const double signal_rms = fit.amplitude / std::sqrt(2.0);
  // The floors avoid log of 0 and division by 0; empty input gives 0 dB. Amplitude 0.5 with
  // residual 0.001 gives about 51 dB.
  fit.snr_db = 20 * std::log10(std::max(signal_rms, 1e-30) / std::max(fit.residual_rms, 1e-30));
  return fit;
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

}  // namespace omvi::testing
