// Linear-interpolation sample-rate conversion of a mono stream, block by block:
// the file source brings decoded audio to 24 kHz with it, video dubbing to
// 16 kHz. Each output sample is interpolated between the input sample before
// the read position and the one at it, so the stream is delayed by one input
// sample and blocks join seamlessly. No anti-alias filter: use SincResampler
// where the source carries content above the target's Nyquist frequency.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace omvi::audio::dsp {

struct LinearResampleState {
  double step = 1.0;      // input samples per output sample: source rate / output rate
  double position = 0.0;  // read position relative to the start of the next block
  float last = 0.f;       // the previous block's last sample

  static LinearResampleState for_rates(std::uint32_t in_rate_hz, std::uint32_t out_rate_hz) {
    return {static_cast<double>(in_rate_hz) / static_cast<double>(out_rate_hz), 0.0, 0.f};
  }
};

// Appends the outputs of block `x` to `out`. One thread.
void resample_linear_block(LinearResampleState& state, std::span<const float> x, std::vector<float>& out);

}  // namespace omvi::audio::dsp
