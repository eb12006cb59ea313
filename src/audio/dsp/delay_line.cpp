/*
 * Each input sample enters a ring and the output is read from it some places behind, with the
 * index and held count carried over between calls so that chunk borders leave no trace.
 */
#include "audio/dsp/delay_line.h"

#include <algorithm>
#include <cassert>

namespace omvi::audio::dsp {

// The newest index starts on the last slot, so the first sample lands in slot 0.
DelayLine::DelayLine(std::size_t max_delay_samples)
    : max_delay_samples_(max_delay_samples), history_(max_delay_samples + 1, 0.0f), newest_(max_delay_samples) {}

void DelayLine::process(std::span<const float> input, std::span<float> output, std::size_t delay_samples) {
  assert(input.size() == output.size());
  const std::size_t n = std::min(input.size(), output.size());
  const std::size_t d = std::min(delay_samples, max_delay_samples_);
  const std::size_t capacity = history_.size();
  delay_samples_ = d;
  for (std::size_t i = 0; i < n; ++i) {
    // Read the input before writing the output: they may be the same buffer.
    const float x = input[i];
    newest_ = newest_ + 1 == capacity ? 0 : newest_ + 1;
    history_[newest_] = x;
    if (held_ < capacity) ++held_;
    // The held count already includes x, so delay 0 works from the first sample. When the read
    // wraps: capacity 5, newest 1, d 3 reads slot 1 + 5 - 3 = 3.
    output[i] = d < held_ ? history_[newest_ >= d ? newest_ - d : newest_ + capacity - d] : 0.0f;
  }
}

std::vector<float> DelayLine::process(std::span<const float> input, std::size_t delay_samples) {
  std::vector<float> out(input.size());
  process(input, out, delay_samples);
  return out;
}

void DelayLine::reset() {
  std::fill(history_.begin(), history_.end(), 0.0f);
  newest_ = max_delay_samples_;
  held_ = 0;
  delay_samples_ = 0;
}

}  // namespace omvi::audio::dsp
