/*
 * Walks a fractional read position through each block and carries it, with the block's last
 * sample, into the next.
 */
#include "audio/dsp/linear_resample.h"

#include <cmath>

namespace omvi::audio::dsp {

void resample_linear_block(LinearResampleState& state, std::span<const float> x, std::vector<float>& out) {
  const std::size_t n = x.size();
  // A step of 0 or less would never reach the end of the block.
  if (state.step <= 0.0) return;
  while (state.position < static_cast<double>(n)) {
    const auto i = static_cast<std::size_t>(std::floor(state.position));
    const float previous = i == 0 ? state.last : x[i - 1];
    const auto frac = static_cast<float>(state.position - static_cast<double>(i));
    out.push_back(previous + (x[i] - previous) * frac);
    state.position += state.step;
  }
  // With step 1.5 and 3 samples the position ends at 3 and becomes 0.
  state.position -= static_cast<double>(n);
  if (n > 0) state.last = x[n - 1];
}

}  // namespace omvi::audio::dsp
