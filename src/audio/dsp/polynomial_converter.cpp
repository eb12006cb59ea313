/*
 * Evaluates a cubic through four neighbouring samples at evenly spaced input positions. Each call
 * copies its chunk behind three samples kept from the call before, writes outputs until the
 * look-ahead runs out, then moves the chunk's tail to the front. The read position is carried over
 * relative to the next chunk, so the stream continues without a seam, even after a ratio change.
 */
#include "audio/dsp/polynomial_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace omvi::audio::dsp {
namespace {
constexpr std::size_t kHistory = 3;

// Sized for the highest ratio set_ratio() accepts, so the limit holds after a change. Chunk 480,
// ratio 0.5 and relative maximum 2 give 490.
std::size_t max_output(std::size_t chunk, double ratio, double max_relative) {
  double v = std::floor(static_cast<double>(chunk) * ratio * max_relative + 10.0);
  return v <= 0.0 ? 0 : static_cast<std::size_t>(v);
}
}  // namespace

PolynomialConverter::PolynomialConverter(double ratio, double max_relative, std::size_t chunk)
    : ratio_(ratio), base_ratio_(ratio), max_relative_(max_relative), step_(1.0 / ratio), chunk_(chunk),
      output_max_(max_output(chunk, ratio, max_relative)), buffer_(kHistory + chunk, 0.0f) {}

Result<PolynomialConverter, ResamplerError> PolynomialConverter::create(double ratio, double max_relative_ratio,
                                                                         std::size_t chunk_frames) {
  // The negated comparison also refuses NaN, for which every ordered comparison is false.
  if (!(ratio > 0.0) || !std::isfinite(ratio))
    return unexpected(ResamplerError{"resample ratio must be above 0"});
  if (!(max_relative_ratio >= 1.0) || !std::isfinite(max_relative_ratio))
    return unexpected(ResamplerError{"maximum relative ratio must be at least 1"});
  return PolynomialConverter(ratio, max_relative_ratio, std::max<std::size_t>(chunk_frames, 1));
}

Result<std::size_t, ResamplerError> PolynomialConverter::process(std::span<const float> in, std::span<float> out) {
  if (in.size() != chunk_)
    return unexpected(ResamplerError{"wrong number of input frames: " + std::to_string(in.size()) + " instead of " +
                                     std::to_string(chunk_)});
  if (out.size() < output_max_)
    return unexpected(ResamplerError{"output buffer too small: " + std::to_string(out.size()) + " instead of " +
                                     std::to_string(output_max_)});
  float* buf = buffer_.data();
  std::memcpy(buf + kHistory, in.data(), chunk_ * sizeof(float));
  // Output at input position t (relative to in[0]) interpolates between
  // in[floor t] and in[floor t + 1] with one neighbour on each side; with three
  // samples of history it can be made while floor t + 2 < chunk.
  // The position is kept as a whole index and a fraction, so that the loop
  // needs no floor(); the step is split the same way.
  const double step_whole = std::floor(step_);
  // A step of 1.5 splits into 1 and 0.5: from position 1.5, the fraction reaches 1.0 and carries,
  // giving index 3 and fraction 0.
  const double step_frac = step_ - step_whole;
  const auto step_index = static_cast<std::ptrdiff_t>(step_whole);
  // The position may be negative: -1.5 must become index -2 with fraction 0.5, which truncation
  // towards zero would not give.
  const double start_whole = std::floor(position_);
  auto index = static_cast<std::ptrdiff_t>(start_whole);
  double frac = position_ - start_whole;
  const auto last = static_cast<std::ptrdiff_t>(chunk_) - 3;  // floor t + 2 < chunk
  std::size_t written = 0;
  const std::size_t capacity = out.size();
  while (index <= last && written < capacity) {
    const float* y = buf + index + static_cast<std::ptrdiff_t>(kHistory);
    const float x = static_cast<float>(frac);
    const float ym = y[-1], y0 = y[0], y1 = y[1], y2 = y[2];
    // Coefficients in powers of x: x = 0 gives y0 and x = 1 gives y1, so neighbouring segments
    // meet.
    const float c1 = y1 - ym * (1.0f / 3.0f) - y0 * 0.5f - y2 * (1.0f / 6.0f);
    const float c2 = (ym + y1) * 0.5f - y0;
    const float c3 = (y0 - y1) * 0.5f + (y2 - ym) * (1.0f / 6.0f);
    out[written++] = ((c3 * x + c2) * x + c1) * x + y0;
    frac += step_frac;
    index += step_index;
    // Both fractions are below 1, so their sum is below 2 and one carry is enough.
    if (frac >= 1.0) {
      frac -= 1.0;
      ++index;
    }
  }
  const double t = static_cast<double>(index) + frac;
  // Chunk 480 with step 2 from position 0 stops at 478, which becomes -2. That still finds its
  // left neighbour in buf[0], so three history samples suffice.
  position_ = t - static_cast<double>(chunk_);
  // Source and destination overlap when the chunk is shorter than three samples, hence memmove.
  std::memmove(buf, buf + chunk_, kHistory * sizeof(float));
  return written;
}

Result<void, ResamplerError> PolynomialConverter::set_ratio(double ratio) {
  // The limits are relative to the ratio given at creation, so repeated changes cannot creep
  // beyond them. Position and history stay as they are.
  if (!(ratio > 0.0) || ratio > base_ratio_ * max_relative_ || ratio < base_ratio_ / max_relative_)
    return unexpected(ResamplerError{"ratio outside the allowed range"});
  ratio_ = ratio;
  step_ = 1.0 / ratio;
  return {};
}

// Clears the stream state only; a ratio set by set_ratio() stays in force.
void PolynomialConverter::reset() {
  position_ = 0.0;
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
}

Result<PolynomialConverter, ResamplerError> new_polynomial_converter(double ratio, std::size_t chunk_frames) {
  return PolynomialConverter::create(ratio, 2.0, chunk_frames);
}

}  // namespace omvi::audio::dsp
