/*
 * Converts a stream by sliding a window of weighted taps over a buffer of recent input. The
 * constructor tabulates the kernel and, for few enough fractional positions, the finished weights;
 * push() then appends input and emits what is determined, and drain() pads the end and emits the
 * rest. Both go through next_sample(), which computes one output and advances the shared read
 * position. That position is an integer plus a reduced fraction, so it gathers no rounding error
 * over a long stream.
 */
#include "audio/dsp/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "audio/dsp/dot_product.h"

namespace omvi::audio::dsp {
namespace {

// Tap weights for one fractional read position `frac` (0 <= frac < 1), taps
// i = 1 - half_width .. half_width, unnormalised. Returns their sum.
float tap_weights(const std::vector<float>& table, std::size_t half_width, double frac, float* weights) {
  const auto n = static_cast<std::ptrdiff_t>(half_width);
  float sum = 0.f;
  for (std::ptrdiff_t i = 1 - n; i <= n; ++i) {
    const double d = std::abs(static_cast<double>(i) - frac) * SincResampler::kTablePointsPerSample;
    const auto k = static_cast<std::size_t>(d);
    const auto f = static_cast<float>(d - static_cast<double>(k));
    // Interpolation needs the entry after k. At frac = 0 the tap i = half_width falls exactly on
    // the last entry, so it gets weight 0 instead of a read past the table.
    const float w = k + 1 < table.size() ? table[k] * (1.f - f) + table[k + 1] * f : 0.f;
    weights[i + n - 1] = w;
    sum += w;
  }
  return sum;
}

}  // namespace

SincResampler::SincResampler(std::uint32_t in_rate_hz, std::uint32_t out_rate_hz)
    : in_rate_hz_(in_rate_hz), out_rate_hz_(out_rate_hz) {
  if (in_rate_hz == 0 || out_rate_hz == 0) throw std::invalid_argument("sample rates must be non-zero");
  const double cutoff = kCutoff * std::min(1.0, static_cast<double>(out_rate_hz) / in_rate_hz);
  half_width_ = static_cast<std::size_t>(std::ceil(kZeroCrossings / cutoff));
  num_taps_ = 2 * half_width_;
  // 24000 -> 44100 has g = 300, giving 147 phases and a step of 80: each output moves the read
  // position by 80/147 of an input sample.
  const std::uint64_t g = std::gcd(in_rate_hz, out_rate_hz);
  phases_ = out_rate_hz / g;
  step_num_ = in_rate_hz / g;

  table_.resize(half_width_ * kTablePointsPerSample + 1);
  const double pi = std::numbers::pi;
  const double hw = static_cast<double>(half_width_);
  for (std::size_t k = 0; k < table_.size(); ++k) {
    const double t = static_cast<double>(k) / kTablePointsPerSample;
    const double x = pi * cutoff * t;
    // sin(x) / x is 0 / 0 at the centre, so its limit of 1 is used there.
    const double sinc = k == 0 ? cutoff : cutoff * std::sin(x) / x;
    const double window = 0.42 + 0.5 * std::cos(pi * t / hw) + 0.08 * std::cos(2 * pi * t / hw);
    table_[k] = static_cast<float>(sinc * window);
  }

  weights_.resize(num_taps_);
  // Equal rates need no weights because push() copies the input. The phase limit bounds the
  // memory, which grows as phases_ * num_taps_.
  if (phases_ <= kMaxPhases && in_rate_hz != out_rate_hz) {
    phase_weights_.resize(phases_ * num_taps_);
    for (std::uint64_t p = 0; p < phases_; ++p) {
      float* w = phase_weights_.data() + p * num_taps_;
      const float sum = tap_weights(table_, half_width_, static_cast<double>(p) / phases_, w);
      for (std::size_t i = 0; i < num_taps_; ++i) w[i] = sum > 0.f ? w[i] / sum : 0.f;
    }
  }
  reset();
}

void SincResampler::reset() {
  // The zeros stand in for input before the stream. With base_ at half_width_, the first output is
  // centred on the first pushed sample and its taps start at history_[1].
  history_.assign(half_width_, 0.f);
  base_ = half_width_;
  phase_ = 0;
  owed_ = 0;
}

// Rounds up: one sample at 24000 -> 44100 owes 44100 / 24000 outputs, hence 2. push() emits only
// whole owed outputs, so the fractional one is left to drain().
std::uint64_t SincResampler::owed_outputs() const { return (owed_ + in_rate_hz_ - 1) / in_rate_hz_; }

float SincResampler::kernel(double distance) const {
  const double d = std::abs(distance) * kTablePointsPerSample;
  if (d >= static_cast<double>(table_.size() - 1)) return 0.f;
  const auto k = static_cast<std::size_t>(d);
  const auto f = static_cast<float>(d - static_cast<double>(k));
  return table_[k] * (1.f - f) + table_[k + 1] * f;
}

float SincResampler::next_sample() {
  const float* x = history_.data() + (base_ + 1 - half_width_);
  float y;
  if (!phase_weights_.empty()) {
    y = dot_product(phase_weights_.data() + phase_ * num_taps_, x, num_taps_);
  } else {
    const float sum = tap_weights(table_, half_width_, static_cast<double>(phase_) / phases_, weights_.data());
    y = sum > 0.f ? dot_product(weights_.data(), x, num_taps_) / sum : 0.f;
  }
  // With step 80 and 147 phases, phase_ goes 0, 80, then 160, which carries 1 into base_ and
  // leaves 13.
  phase_ += step_num_;
  base_ += phase_ / phases_;
  phase_ %= phases_;
  return y;
}

void SincResampler::emit_while_determined(std::vector<float>& output) {
  // The kernel of the next output reaches history_[base_ + half_width_]; the
  // position must also lie more than one sample before the end of the input.
  while (base_ + half_width_ + 2 <= history_.size() && owed_ >= in_rate_hz_) {
    output.push_back(next_sample());
    owed_ -= in_rate_hz_;
  }
  // Drops samples that no later tap can reach, so the history stays short. The erase stays in
  // range because one output advances base_ by at most ceil(in / out), which is less than
  // half_width_.
  if (base_ > half_width_) {
    const std::uint64_t n = base_ - half_width_;
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(n));
    base_ = half_width_;
  }
}

void SincResampler::push(std::span<const float> input, std::vector<float>& output) {
  if (in_rate_hz_ == out_rate_hz_) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  if (input.empty()) return;
  history_.insert(history_.end(), input.begin(), input.end());
  // Must precede the emit call, whose loop stops once less than one whole output is owed.
  owed_ += static_cast<std::uint64_t>(input.size()) * out_rate_hz_;
  emit_while_determined(output);
}

void SincResampler::drain(std::vector<float>& output) {
  std::uint64_t remaining = owed_outputs();
  if (remaining > 0) {
    // Outputs are owed only after a non-empty push, so the back of the history is the last input
    // sample, not a leading zero.
    const float last = history_.back();
    history_.insert(history_.end(), half_width_ + 1, last);
    for (; remaining > 0; --remaining) {
      // The last outputs can reach further than the held samples when the input
      // was shorter than the kernel; keep holding the last value.
      if (base_ + half_width_ >= history_.size()) history_.resize(base_ + half_width_ + 1, last);
      output.push_back(next_sample());
    }
  }
  reset();
}

}  // namespace omvi::audio::dsp
