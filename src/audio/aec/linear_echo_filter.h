// LinearEchoFilter: a linear adaptive model of the echo path, run on the aligned
// microphone/reference pair hop by hop ahead of the echo suppressor, so that the
// suppressor only has to remove what a linear path cannot explain (the room's
// late tail beyond the filter, loudspeaker distortion, noise).
//
// It is a partitioned-block frequency-domain NLMS filter: the reference is cut into
// partitions of one hop (128 samples), each transformed with 256-point FFTs, and the
// echo estimate is the sum of the partitions' spectra times their filter weights.
// The step of each bin is normalised by the reference power over the whole filter.
//
// Double talk: two filters run side by side. The adapting filter learns on every hop
// with a fixed step, and diverges while the near end talks; the output filter never
// adapts by itself, it takes the adapting filter's weights whenever these have left
// clearly less of the microphone than its own over the last hops. When the adapting
// filter ends far worse than the output filter (it diverged), it starts again from
// the output filter's weights. The output is the microphone minus the output
// filter's echo estimate.
//
// One sample of delay is not added: residual[i] is mic[i] minus the estimate from the
// reference up to sample i. An echo that starts before the reference (a lock a little
// late) is outside a causal filter's reach.
//
// Allocates at creation only. Thread: one thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/dsp/real_fft.h"

namespace omvi::audio::aec {

struct LinearEchoFilterConfig {
  // The echo path's length the filter covers, rounded up to whole hops.
  std::size_t tail_samples = 4800;
  // The largest NLMS step of the adapting filter, 0 < step <= 1.
  float step = 0.4f;
};

class LinearEchoFilter {
 public:
  static constexpr std::size_t kPartitionSamples = 128;  // one hop
  static constexpr std::size_t kFftSize = 2 * kPartitionSamples;
  static constexpr std::size_t kBins = kFftSize / 2 + 1;

  explicit LinearEchoFilter(LinearEchoFilterConfig config);

  std::size_t num_partitions() const { return partitions_; }

  // One hop: `mic` and `ref` hold kPartitionSamples samples each; `residual` gets the
  // microphone minus the echo estimate. `residual` may alias `mic`.
  void process_hop(std::span<const float> mic, std::span<const float> ref, std::span<float> residual);

  // Forgets the echo path and the reference history.
  void reset();

 private:
  using Spectrum = std::vector<std::complex<float>>;
  void estimate(const Spectrum& weights, std::span<float> echo);
  void adapt();
  void constrain(std::size_t partition);

  LinearEchoFilterConfig config_;
  std::size_t partitions_;
  dsp::RealFft fft_;

  std::vector<float> ref_window_;     // the last two hops of the reference
  Spectrum ref_spectra_;              // partitions_ x kBins, newest at ref_head_
  std::size_t ref_head_ = 0;
  std::vector<float> ref_power_;      // kBins: sum over partitions of |X_p|^2
  Spectrum adapting_;                 // partitions_ x kBins weights
  Spectrum output_;                   // partitions_ x kBins weights
  std::size_t constrain_next_ = 0;

  // Per-hop scratch.
  Spectrum sum_;
  Spectrum error_spectrum_;
  std::vector<float> time_;
  std::vector<float> echo_adapting_;
  std::vector<float> echo_output_;
  std::vector<float> error_adapting_;
  std::vector<float> error_power_;   // kBins: smoothed |E|^2 of the adapting filter
  std::vector<float> uncertainty_;   // kBins: expected squared error of each weight
  std::vector<float> path_power_;    // kBins: sum over partitions of |W_p|^2

  float adapting_error_energy_ = 0.0f;  // smoothed over hops
  float output_error_energy_ = 0.0f;
};

}  // namespace omvi::audio::aec
