// Asynchronous sample-rate converter by cubic (4-point Lagrange) polynomial
// interpolation, one channel, fixed input size: every call consumes exactly
// input_frames_next() samples and writes about that many × ratio.
//
// Output sample k lies at input time k / ratio exactly (no group delay): the
// converter holds back two input samples of look-ahead, which shows up as the
// output of a call ending two input samples before the end of its input.
// There is no anti-alias filter: content above the lower Nyquist frequency
// folds back, as with any plain polynomial interpolator.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace omvi::audio::dsp {

struct ResamplerError {
  std::string message;
};

class PolynomialConverter {
 public:
  // ratio = output rate / input rate; fails unless it is above 0 and finite.
  // chunk_frames is raised to at least 1.
  static Result<PolynomialConverter, ResamplerError> create(double ratio, double max_relative_ratio,
                                                            std::size_t chunk_frames);

  std::size_t input_frames_next() const { return chunk_; }
  // The most a call can write: floor(chunk × ratio × max relative ratio + 10).
  std::size_t output_frames_max() const { return output_max_; }
  double ratio() const { return ratio_; }
  // Delay of the output against the input, in output samples.
  double delay() const { return 0.0; }

  // Converts exactly input_frames_next() samples; `out` must hold at least
  // output_frames_max(). Returns the number of samples written.
  Result<std::size_t, ResamplerError> process(std::span<const float> in, std::span<float> out);

  // Changes the ratio within [1/max relative, max relative] of the original.
  Result<void, ResamplerError> set_ratio(double ratio);
  void reset();

 private:
  PolynomialConverter(double ratio, double max_relative, std::size_t chunk);

  double ratio_;
  double base_ratio_;
  double max_relative_;
  double step_;  // input samples per output sample
  std::size_t chunk_;
  std::size_t output_max_;
  double position_ = 0.0;       // input position of the next output, relative to the chunk's first sample
  std::vector<float> buffer_;  // 3 samples of history, then the chunk
};

// The converter the capture sources use: cubic, maximum relative ratio 2.0.
Result<PolynomialConverter, ResamplerError> new_polynomial_converter(double ratio, std::size_t chunk_frames);

}  // namespace omvi::audio::dsp
