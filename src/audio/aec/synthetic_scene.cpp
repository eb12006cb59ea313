/*
 * Builds repeatable echo scenes and scores what a canceller makes of them. make_scene() generates
 * a far and a near talker with speech_like(), sends the far one through a random room response and
 * adds the near talker and a noise floor to form the microphone signal. The signals depend only on
 * the arguments and the seed, because the random draws happen in a fixed order; adding or moving a
 * draw changes what follows it. erle_db() compares energies before and after cancelling, while
 * si_sdr_db() first searches for the delay at which the output matches the clean near end best.
 */
#include "audio/aec/synthetic_scene.h"
#include "audio/common/stream_format.h"
#include "audio/dsp/real_fft.h"

#include <algorithm>
#include <complex>
#include <vector>
#include <cmath>
#include <numbers>
#include <random>

namespace omvi::audio::aec {
namespace {

constexpr double kRateHz = common::kStreamSampleRateHz;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The response is `delay_samples` zeros, a direct path of 1 and a noise tail that dies away, all
// scaled together at the end. The tail stops at 0.25 s even in rooms that ring longer. The office
// has 72 + 0.2 * 24000 = 4872 taps.
std::vector<float> room_response(const Room& room, std::mt19937& rng) {
  const std::size_t tail = static_cast<std::size_t>(std::min(room.t60_s, 0.25) * kRateHz);
  std::vector<float> h(room.delay_samples + tail, 0.0f);
  std::normal_distribution<double> noise(0.0, 1.0);
  // The tail must have at least one sample, because this is its first element.
  h[room.delay_samples] = 1.0f;
  for (std::size_t n = 1; n < tail; ++n) {
    // 6.9078 is ln(1000): after t60 the amplitude has fallen to a thousandth.
    const double decay = std::exp(-6.9078 * n / (room.t60_s * kRateHz));  // -60 dB at t60
    h[room.delay_samples + n] = static_cast<float>(0.25 * noise(rng) * decay);
  }
  double energy = 0.0;
  for (float v : h) energy += double(v) * v;
  // Dividing by the root of the energy makes the tail's random draws irrelevant to the echo level.
  // At -6 dB the squared taps then add up to about 0.25.
  const double scale = std::pow(10.0, room.echo_gain_db / 20.0) / std::sqrt(energy);
  for (float& v : h) v = static_cast<float>(v * scale);
  return h;
}

// Direct convolution cut to the length of `x`, so the echo stays aligned with the reference and
// its ringing past the end is dropped.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t k = 0; k < h.size(); ++k) {
    // Skips the zeros of the delay, each of which would cost a full pass over `x`.
    if (h[k] == 0.0f) continue;
    const float hk = h[k];
    for (std::size_t n = k; n < x.size(); ++n) y[n] += hk * x[n - k];
  }
  return y;
}

}  // namespace

std::vector<Room> standard_rooms() {
  return {
      {"small room", 24, 0.10, -6.0},
      {"office", 72, 0.20, -3.0},
      {"live room", 144, 0.35, -6.0},
  };
}

// -150 dB is a factor of about 3e-8, far below the microphone noise that make_scene() adds.
Room headset_room() { return {"headset", 0, 0.05, -150.0}; }

// Lays syllables and pauses one after another until the signal is full, then sets the level of the
// whole. Voiced syllables are sums of harmonics, the others filtered noise. Zero samples give an
// empty result.
std::vector<float> speech_like(std::size_t num_samples, double f0_hz, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<float> out(num_samples, 0.0f);
  // Vowel formants F1-F4 (Hz) and their bandwidths and weights.
  const double vowels[][4] = {{730, 1090, 2440, 3400}, {270, 2290, 3010, 3700}, {530, 1840, 2480, 3500},
                              {570, 840, 2410, 3300},  {300, 870, 2240, 3300},  {660, 1720, 2410, 3500}};
  constexpr double kBandwidthHz[4] = {90, 110, 170, 250};
  constexpr double kFormantWeight[4] = {1.0, 0.7, 0.5, 0.4};
  // Between the formants the envelope keeps this much, and above `kTiltHz`
  // it falls by 6 dB an octave (the glottal source and the lips' radiation).
  constexpr double kEnvelopeFloor = 0.1;
  constexpr double kTiltHz = 400.0;
  constexpr double kTopHarmonicHz = 10000.0;
  // Fricatives: noise through one resonance (sh ... s), 4.4 dB under a vowel.
  constexpr double kFricativeCentreHz[] = {3000, 4500, 6000, 7500};
  constexpr double kFricativeLevel = 0.6;
  std::vector<float> syllable;
  std::size_t pos = static_cast<std::size_t>(uni(rng) * 0.2 * kRateHz);
  double phase = 0.0;
  while (pos < num_samples) {
    const bool voiced = uni(rng) < 0.75;
    const std::size_t len = static_cast<std::size_t>((voiced ? 0.12 + 0.2 * uni(rng) : 0.05 + 0.08 * uni(rng)) * kRateHz);
    // The remainder keeps the index valid even if rounding makes the draw come out as 1.0.
    const auto& v = vowels[static_cast<std::size_t>(uni(rng) * 6) % 6];
    const double f0_start = f0_hz * (0.85 + 0.3 * uni(rng));
    const double f0_end = f0_start * (0.8 + 0.4 * uni(rng));
    const double amp = 0.5 + 0.5 * uni(rng);
    const double centre = kFricativeCentreHz[static_cast<std::size_t>(uni(rng) * 4) % 4];
    syllable.assign(len, 0.0f);
    if (voiced) {
      for (std::size_t n = 0; n < len; ++n) {
        const double f0 = f0_start + (f0_end - f0_start) * double(n) / len;
        // The phase is accumulated, not computed from `n`, so the gliding pitch causes no jumps.
        // Taking off 1000 whole turns changes no harmonic, since `k` is an integer.
        phase += kTwoPi * f0 / kRateHz;
        if (phase > kTwoPi * 1000) phase -= kTwoPi * 1000;
        double s = 0.0;
        // Harmonics end below 10 kHz, under the 12 kHz limit of the sample rate, so none folds
        // back. At 120 Hz the last one is k = 83 (9960 Hz).
        for (int k = 1; f0 * k < kTopHarmonicHz; ++k) {
          const double f = f0 * k;
          double a = kEnvelopeFloor;
          // Each formant adds its full weight at its centre and half of it half a bandwidth away,
          // 45 Hz for the first.
          for (int m = 0; m < 4; ++m) a += kFormantWeight[m] / (1.0 + std::pow((f - v[m]) / (0.5 * kBandwidthHz[m]), 2));
          s += a / (1.0 + f / kTiltHz) * std::sin(k * phase);
        }
        syllable[n] = static_cast<float>(s);
      }
    } else {
      // A two-pole resonator; `r` below 1 keeps it stable. For a centre of 6000 Hz, r =
      // exp(-0.393) = 0.675, a1 is 0 and a2 is -0.456.
      const double r = std::exp(-std::numbers::pi * 0.5 * centre / kRateHz);  // bandwidth: half the centre
      const double a1 = 2.0 * r * std::cos(kTwoPi * centre / kRateHz), a2 = -r * r;
      double y1 = 0.0, y2 = 0.0;
      for (std::size_t n = 0; n < len; ++n) {
        const double y = gauss(rng) + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        syllable[n] = static_cast<float>(y);
      }
    }
    // Each syllable at its own level: vowels at `amp`, fricatives under them.
    double energy = 0.0;
    for (float x : syllable) energy += double(x) * x;
    // Dividing by the RMS makes the level independent of the harmonic count or the filter's gain.
    // The two floors prevent a division by zero.
    const double gain = (voiced ? 1.0 : kFricativeLevel) * amp / std::sqrt(energy / std::max<std::size_t>(len, 1) + 1e-20);
    for (std::size_t n = 0; n < len && pos + n < num_samples; ++n) {
      const double t = double(n) / len;
      // sin^1.5 starts from zero and falls back towards it, so syllables begin and end without
      // clicks.
      const double env = std::sin(std::numbers::pi * t) * std::sqrt(std::sin(std::numbers::pi * t));
      out[pos + n] += static_cast<float>(env * gain * syllable[n]);
    }
    pos += len;
    // Pauses: short between syllables, longer between phrases.
    const double pause = uni(rng) < 0.15 ? 0.3 + 0.5 * uni(rng) : 0.02 + 0.08 * uni(rng);
    pos += static_cast<std::size_t>(pause * kRateHz);
  }
  // Active-speech level -20 dBFS, peaks at most -6 dBFS.
  double energy = 0.0;
  float peak = 0.0f;
  std::size_t active = 0;
  for (float x : out) {
    peak = std::max(peak, std::fabs(x));
    // Pauses are left out of the average; otherwise a signal with more silence would be scaled
    // louder.
    if (std::fabs(x) > 1e-4f) {
      energy += double(x) * x;
      ++active;
    }
  }
  if (active > 0) {
    // The smaller factor wins. An active RMS of 0.2 with a peak of 1.6 gives min(0.5, 0.3125), so
    // the peak lands on 0.5 and the RMS on 0.0625.
    const double scale = std::min(0.1 / std::sqrt(energy / active), 0.5 / peak);
    for (float& x : out) x = static_cast<float>(x * scale);
  }
  return out;
}

SyntheticScene make_scene(SceneKind kind, const Room& room, double seconds, std::uint32_t seed) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRateHz);
  std::mt19937 rng(seed * 7919u + 17u);
  SyntheticScene scene;
  // The talkers use seeds 2s + 1 and 2s + 2, so neighbouring scene seeds share no talker: scene 1
  // takes 3 and 4, scene 2 takes 5 and 6.
  scene.ref = kind == SceneKind::near_only ? std::vector<float>(n, 0.0f) : speech_like(n, 120.0, seed * 2 + 1);
  scene.near.assign(n, 0.0f);
  // Double talk from 4 s on (never past the end of a shorter scene).
  scene.near_begin = kind == SceneKind::double_talk ? std::min(n, static_cast<std::size_t>(4.0 * kRateHz)) : 0;
  if (kind != SceneKind::echo_only) {
    const auto talker = speech_like(n - scene.near_begin, 210.0, seed * 2 + 2);
    std::copy(talker.begin(), talker.end(), scene.near.begin() + scene.near_begin);
  }
  const auto echo = convolve(scene.ref, room_response(room, rng));
  std::normal_distribution<double> noise(0.0, 3e-4);  // about -70 dBFS
  scene.mic.resize(n);
  for (std::size_t i = 0; i < n; ++i) scene.mic[i] = static_cast<float>(echo[i] + scene.near[i] + noise(rng));
  scene.eval_begin = kind == SceneKind::echo_only ? static_cast<std::size_t>(3.0 * kRateHz) : scene.near_begin;
  return scene;
}

double erle_db(std::span<const float> mic, std::span<const float> out, std::size_t begin) {
  double em = 0.0, eo = 0.0;
  const std::size_t end = std::min(mic.size(), out.size());
  for (std::size_t i = begin; i < end; ++i) {
    em += double(mic[i]) * mic[i];
    eo += double(out[i]) * out[i];
  }
  // The small terms keep the logarithm finite for silence. A hundredth of the energy left gives 20
  // dB; an empty range gives 0 dB.
  return 10.0 * std::log10((em + 1e-12) / (eo + 1e-12));
}

namespace {

// Splits the output into a scaled copy of `clean` and the rest. With cc = 4, co = 2 and oo = 1.25,
// alpha is 0.5, the target 1 and the distortion 0.25: 6 dB. The caller must make sure that `out`
// has end + lag samples.
double si_sdr_at(std::span<const float> out, std::span<const float> clean, std::size_t begin, std::size_t end,
                 std::size_t lag) {
  double cc = 0.0, oo = 0.0, co = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const double c = clean[i], o = out[i + lag];
    cc += c * c;
    oo += o * o;
    co += c * o;
  }
  if (cc <= 0.0) return 0.0;
  const double alpha = co / cc;
  const double target = alpha * alpha * cc;
  // Rounding can push this difference to zero or just below for a near-perfect match, hence the
  // floor.
  const double distortion = std::max(oo - 2 * alpha * co + alpha * alpha * cc, 1e-20);
  return 10.0 * std::log10(std::max(target, 1e-20) / distortion);
}

}  // namespace

double si_sdr_db(std::span<const float> out, std::span<const float> clean, std::size_t begin, std::size_t end,
                 std::size_t min_lag, std::size_t max_lag) {
  end = std::min(end, clean.size());
  if (end <= begin) return 0.0;
  // The largest lag is cut so that the last read stays inside `out`; the comparison comes first
  // because the unsigned subtraction would wrap.
  max_lag = std::min(max_lag, out.size() >= end ? out.size() - end : 0);
  // Not even the smallest lag fits, which scores as the worst possible result.
  if (out.size() < end + min_lag) return -1e9;
  if (max_lag <= min_lag + 64) {
    double best = -1e9;
    for (std::size_t lag = min_lag; lag <= max_lag; ++lag) best = std::max(best, si_sdr_at(out, clean, begin, end, lag));
    return best;
  }
  // Many lags: the cross products of every lag through one FFT correlation and the
  // output energies through prefix sums pick the best lag; the figure is then
  // computed exactly around it.
  const std::size_t len = end - begin;
  const std::size_t span = len + max_lag;
  // The size has room for both signals, so the circular correlation cannot wrap negative lags onto
  // the wanted ones. A `len` of 72000 and a `max_lag` of 2400 need 146400, hence 262144.
  std::size_t size = 2;
  while (size < span + len) size *= 2;
  dsp::RealFft fft(size);
  std::vector<float> a(size, 0.0f), b(size, 0.0f);
  std::vector<std::complex<float>> fa(fft.num_bins()), fb(fft.num_bins());
  for (std::size_t i = 0; i < len; ++i) a[i] = clean[begin + i];
  for (std::size_t i = 0; i < span; ++i) b[i] = out[begin + i];
  fft.forward(a, fa);
  fft.forward(b, fb);
  // The conjugate of the clean spectrum turns the product into a correlation instead of a
  // convolution.
  for (std::size_t k = 0; k < fa.size(); ++k) fb[k] *= std::conj(fa[k]);
  fft.inverse(fb, a);  // a[lag] = sum clean[i] out[i + lag] (times size)
  std::vector<double> energy(span + 1, 0.0);
  for (std::size_t i = 0; i < span; ++i) energy[i + 1] = energy[i] + double(out[begin + i]) * out[begin + i];
  double cc = 0.0;
  for (std::size_t i = begin; i < end; ++i) cc += double(clean[i]) * clean[i];
  if (cc <= 0.0) return 0.0;
  std::size_t best_lag = min_lag;
  // Scores are never negative, so the first lag replaces this start value.
  double best_score = -1.0;
  for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
    const double co = a[lag] / static_cast<double>(size);
    const double oo = energy[lag + len] - energy[lag];
    const double score = co * co / std::max(cc * oo, 1e-30);  // the squared normalised correlation
    if (score > best_score) {
      best_score = score;
      best_lag = lag;
    }
  }
  double best = -1e9;
  // The neighbours are tried too, since the float FFT may rank nearly equal lags wrongly. The
  // condition keeps `best_lag - 2` from wrapping below zero.
  for (std::size_t lag = best_lag > min_lag + 2 ? best_lag - 2 : min_lag; lag <= std::min(best_lag + 2, max_lag); ++lag) {
    best = std::max(best, si_sdr_at(out, clean, begin, end, lag));
  }
  return best;
}

}  // namespace omvi::audio::aec
