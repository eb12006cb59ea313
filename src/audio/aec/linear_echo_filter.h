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
// The microphone is held back by `mic_delay_samples` before the echo estimate is
// taken from it: residual[i] = mic[i - D] - estimate from the reference up to i. An
// echo that starts a little before the reference (a lock a little late, the lobes of
// the band limits and converters on both sides) is then still within a causal
// filter's reach. The residual is D samples later than the microphone.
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
  std::size_t tail_samples = 2400;
  // The largest NLMS step of the adapting filter, 0 < step <= 1.
  float step = 0.4f;
  // How far the microphone is held back, at most one hop (kPartitionSamples). On the
  // development set a hold of 32 or 64 samples helped the filter alone (about 2 dB of
  // ERLE) but not the whole canceller, and cost one recording 5 dB; none by default.
  std::size_t mic_delay_samples = 0;
};

class LinearEchoFilter {
 public:
  static constexpr std::size_t kPartitionSamples = 128;  // one hop
  static constexpr std::size_t kFftSize = 2 * kPartitionSamples;
  static constexpr std::size_t kBins = kFftSize / 2 + 1;

  explicit LinearEchoFilter(LinearEchoFilterConfig config);

  std::size_t num_partitions() const { return partitions_; }
  std::size_t mic_delay_samples() const { return mic_delay_; }
  // The last hop's reference held back as far as the microphone, for stages after
  // this one that compare the residual with the reference.
  std::span<const float> held_reference() const {
    return std::span<const float>(ref_window_).subspan(kPartitionSamples - mic_delay_, kPartitionSamples);
  }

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
  std::size_t mic_delay_;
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
  std::vector<float> mic_window_;     // the microphone's last mic_delay_ + one hop samples
  std::vector<float> error_power_;   // kBins: smoothed |E|^2 of the adapting filter
  std::vector<float> uncertainty_;   // kBins: expected squared error of each weight
  std::vector<float> path_power_;    // kBins: sum over partitions of |W_p|^2

  float adapting_error_energy_ = 0.0f;  // smoothed over hops
  float output_error_energy_ = 0.0f;
};

}  // namespace omvi::audio::aec
