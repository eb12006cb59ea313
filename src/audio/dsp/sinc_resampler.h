// Windowed-sinc sample-rate conversion of a mono f32 stream between any two
// integer rates, fed in blocks of any size.
//
// Kernel: a sinc with its cutoff at 0.92 of the lower Nyquist frequency under a
// Blackman window, half_width = ceil(8 / cutoff) input samples on each side of
// the read position (9 for 24->48 kHz, 18 for 48->24 kHz, 27 for 48->16 kHz),
// tabulated at 256 points per input sample and read with linear interpolation.
// Every output is divided by the sum of its tap weights, so DC passes with gain 1
// at any fractional position.
//
// Timing: output j lies at input time j * in_rate / out_rate, the first output on
// the first input sample, so the converter adds no delay. push() holds back the
// outputs whose kernel still reaches past the input received (half_width + 1
// input samples of look-ahead); drain() emits them, holding the last input value
// past the end, so that N input samples give exactly ceil(N * out / in) outputs
// however the input was split into blocks.
//
// When the rate ratio reduces to at most kMaxPhases distinct fractional
// positions (every pair of common audio rates), the tap weights of each position
// are computed once at construction; otherwise they are read from the table per
// output. Both give the same result.
//
// A plain value without locking: each user owns one and calls it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace omvi::audio::dsp {

class SincResampler {
 public:
  static constexpr std::size_t kTablePointsPerSample = 256;
  static constexpr double kCutoff = 0.92;
  static constexpr double kZeroCrossings = 8.0;
  static constexpr std::uint64_t kMaxPhases = 4096;

  // Both rates must be non-zero (std::invalid_argument otherwise).
  SincResampler(std::uint32_t in_rate_hz, std::uint32_t out_rate_hz);

  // Appends to `output` every output sample that the input received so far
  // determines. With equal rates the input is appended unchanged.
  void push(std::span<const float> input, std::vector<float>& output);

  // Appends the outputs still owed for the input pushed so far, then returns the
  // resampler to its initial state, ready for a new stream.
  void drain(std::vector<float>& output);

  // Forgets all input: the next push starts a new stream.
  void reset();

  std::uint32_t in_rate_hz() const { return in_rate_hz_; }
  std::uint32_t out_rate_hz() const { return out_rate_hz_; }
  std::size_t half_width() const { return half_width_; }
  std::size_t table_size() const { return table_.size(); }
  bool uses_phase_table() const { return !phase_weights_.empty(); }
  // Delay added by the conversion, in input samples: none (see Timing above).
  static constexpr double delay_input_samples() { return 0.0; }
  // Outputs still owed for the input pushed so far (what drain() would emit).
  std::uint64_t owed_outputs() const;

  // The tap weight for an input sample `distance` input samples from the read
  // position (table lookup with linear interpolation; 0 beyond the half width).
  float kernel(double distance) const;

 private:
  float next_sample();
  void emit_while_determined(std::vector<float>& output);

  std::uint32_t in_rate_hz_;
  std::uint32_t out_rate_hz_;
  std::size_t half_width_;
  std::size_t num_taps_;
  // The read position is base_ + phase_ / phases_ input samples into history_;
  // each output advances it by step_num_ / phases_ (in / out reduced).
  std::uint64_t phases_;
  std::uint64_t step_num_;
  std::uint64_t base_ = 0;
  std::uint64_t phase_ = 0;
  // Bookkeeping of outputs owed, in units of 1 / in_rate output samples.
  std::uint64_t owed_ = 0;
  std::vector<float> table_;
  std::vector<float> phase_weights_;  // phases_ x num_taps_, normalised, or empty
  std::vector<float> weights_;        // scratch for the table path
  std::vector<float> history_;
};

}  // namespace omvi::audio::dsp
