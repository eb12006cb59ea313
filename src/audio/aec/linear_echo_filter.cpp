#include "audio/aec/linear_echo_filter.h"

#include <algorithm>
#include <cmath>

namespace omvi::audio::aec {
namespace {

constexpr std::size_t kN = LinearEchoFilter::kPartitionSamples;
constexpr std::size_t kM = LinearEchoFilter::kFftSize;
constexpr std::size_t kK = LinearEchoFilter::kBins;
constexpr float kInverseScale = 1.0f / static_cast<float>(kM);  // the inverse transform is unnormalised

// Reference power per bin below which a bin does not adapt: white noise at
// -70 dBFS in every partition.
constexpr float kPowerFloorPerPartition = static_cast<float>(kM) * 1e-7f;
// Error energies are smoothed over hops by this factor (about ten hops, 53 ms).
constexpr float kEnergySmoothing = 0.9f;
// The output filter takes the adapting filter's weights when these leave less than
// this share of the output filter's error energy, ...
constexpr float kTakeRatio = 0.5f;
// ... and the adapting filter starts again from the output filter when it leaves
// more than this multiple.
constexpr float kDivergedRatio = 4.0f;
// The step's scale: with no error, one step takes the whole error out (NLMS step 1).
constexpr float kGainScale = 2.0f;
// The uncertainty of each bin's weights at the start: a path as loud as the reference.
constexpr float kInitialUncertainty = 1.0f;
constexpr float kMinUncertainty = 1e-8f;
// The share of the path's power it may change by in a hop.
constexpr float kDrift = 1e-4f;
constexpr float kErrorPowerSmoothing = 0.5f;

}  // namespace

LinearEchoFilter::LinearEchoFilter(LinearEchoFilterConfig config)
    : config_(config),
      partitions_(std::max<std::size_t>(1, (config.tail_samples + kN - 1) / kN)),
      mic_delay_(std::min(config.mic_delay_samples, kN)),
      fft_(kM),
      ref_window_(kM, 0.0f),
      ref_spectra_(partitions_ * kK),
      ref_power_(kK, 0.0f),
      adapting_(partitions_ * kK),
      output_(partitions_ * kK),
      sum_(kK),
      error_spectrum_(kK),
      time_(kM, 0.0f),
      echo_adapting_(kN, 0.0f),
      echo_output_(kN, 0.0f),
      error_adapting_(kN, 0.0f),
      mic_window_(mic_delay_ + kN, 0.0f),
      error_power_(kK, 0.0f),
      uncertainty_(kK, kInitialUncertainty),
      path_power_(kK, 0.0f) {}

void LinearEchoFilter::reset() {
  std::fill(ref_window_.begin(), ref_window_.end(), 0.0f);
  std::fill(mic_window_.begin(), mic_window_.end(), 0.0f);
  std::fill(ref_spectra_.begin(), ref_spectra_.end(), std::complex<float>{});
  std::fill(ref_power_.begin(), ref_power_.end(), 0.0f);
  std::fill(adapting_.begin(), adapting_.end(), std::complex<float>{});
  std::fill(output_.begin(), output_.end(), std::complex<float>{});
  ref_head_ = 0;
  constrain_next_ = 0;
  adapting_error_energy_ = 0.0f;
  output_error_energy_ = 0.0f;
  std::fill(error_power_.begin(), error_power_.end(), 0.0f);
  std::fill(uncertainty_.begin(), uncertainty_.end(), kInitialUncertainty);
  std::fill(path_power_.begin(), path_power_.end(), 0.0f);
}

// The echo of the last hop through `weights`: overlap-save over the two-hop window.
void LinearEchoFilter::estimate(const Spectrum& weights, std::span<float> echo) {
  std::fill(sum_.begin(), sum_.end(), std::complex<float>{});
  for (std::size_t p = 0; p < partitions_; ++p) {
    const std::complex<float>* x = &ref_spectra_[((ref_head_ + p) % partitions_) * kK];
    const std::complex<float>* w = &weights[p * kK];
    for (std::size_t k = 0; k < kK; ++k) sum_[k] += w[k] * x[k];
  }
  fft_.inverse(sum_, time_);
  for (std::size_t i = 0; i < kN; ++i) echo[i] = time_[kN + i] * kInverseScale;
}

// A diagonal frequency-domain Kalman step: per bin, the step is the filter's own
// uncertainty over its expected error, so the filter moves fast while it knows
// little and the microphone is explained by the reference, and barely moves while
// a near end (which no weight can explain) dominates the error.
void LinearEchoFilter::adapt() {
  std::fill(time_.begin(), time_.begin() + kN, 0.0f);
  std::copy(error_adapting_.begin(), error_adapting_.end(), time_.begin() + kN);
  fft_.forward(time_, error_spectrum_);
  const float floor = kPowerFloorPerPartition * static_cast<float>(partitions_);
  const float inverse_partitions = 1.0f / static_cast<float>(partitions_);
  for (std::size_t k = 0; k < kK; ++k) {
    const float e2 = std::norm(error_spectrum_[k]);
    error_power_[k] = kErrorPowerSmoothing * error_power_[k] + (1.0f - kErrorPowerSmoothing) * e2;
    const float x2 = ref_power_[k] + floor;
    const float mu = std::min(config_.step / x2,
                              uncertainty_[k] / (kGainScale * uncertainty_[k] * x2 + std::max(error_power_[k], e2) + floor));
    // The uncertainty falls as far as the step trusted the data, and grows back by
    // the share of the weights the echo path may change by in a hop.
    // Each weight sees its own partition's share of the reference power.
    uncertainty_[k] =
        std::max(uncertainty_[k] * (1.0f - mu * x2 * inverse_partitions), kMinUncertainty) + kDrift * path_power_[k];
    error_spectrum_[k] *= mu;
  }
  std::fill(path_power_.begin(), path_power_.end(), 0.0f);
  for (std::size_t p = 0; p < partitions_; ++p) {
    const std::complex<float>* x = &ref_spectra_[((ref_head_ + p) % partitions_) * kK];
    std::complex<float>* w = &adapting_[p * kK];
    for (std::size_t k = 0; k < kK; ++k) {
      w[k] += std::conj(x[k]) * error_spectrum_[k];
      path_power_[k] += std::norm(w[k]);
    }
  }
}

// Keeps one partition's weights a filter of one hop: the circular wrap that the
// unconstrained update lets in is cut off. One partition per hop, in turn.
void LinearEchoFilter::constrain(std::size_t partition) {
  std::complex<float>* w = &adapting_[partition * kK];
  fft_.inverse(std::span<const std::complex<float>>(w, kK), time_);
  for (std::size_t i = 0; i < kN; ++i) time_[i] *= kInverseScale;
  std::fill(time_.begin() + kN, time_.end(), 0.0f);
  fft_.forward(time_, std::span<std::complex<float>>(w, kK));
}

void LinearEchoFilter::process_hop(std::span<const float> mic, std::span<const float> ref,
                                   std::span<float> residual) {
  // The newest reference partition.
  std::copy(ref_window_.begin() + kN, ref_window_.end(), ref_window_.begin());
  std::copy_n(ref.begin(), kN, ref_window_.begin() + kN);
  ref_head_ = (ref_head_ + partitions_ - 1) % partitions_;
  fft_.forward(ref_window_, std::span<std::complex<float>>(&ref_spectra_[ref_head_ * kK], kK));
  std::fill(ref_power_.begin(), ref_power_.end(), 0.0f);
  for (std::size_t p = 0; p < partitions_; ++p) {
    const std::complex<float>* x = &ref_spectra_[p * kK];
    for (std::size_t k = 0; k < kK; ++k) ref_power_[k] += std::norm(x[k]);
  }

  // The microphone, held back.
  std::copy(mic_window_.begin() + kN, mic_window_.end(), mic_window_.begin());
  std::copy_n(mic.begin(), kN, mic_window_.begin() + mic_delay_);
  const float* held = mic_window_.data();

  estimate(adapting_, echo_adapting_);
  estimate(output_, echo_output_);
  float adapting_energy = 0.0f;
  float output_energy = 0.0f;
  for (std::size_t i = 0; i < kN; ++i) {
    error_adapting_[i] = held[i] - echo_adapting_[i];
    adapting_energy += error_adapting_[i] * error_adapting_[i];
    const float e = held[i] - echo_output_[i];
    output_energy += e * e;
    residual[i] = e;
  }
  adapting_error_energy_ = kEnergySmoothing * adapting_error_energy_ + adapting_energy;
  output_error_energy_ = kEnergySmoothing * output_error_energy_ + output_energy;

  if (adapting_error_energy_ < kTakeRatio * output_error_energy_) {
    output_ = adapting_;
    output_error_energy_ = adapting_error_energy_;
  } else if (adapting_error_energy_ > kDivergedRatio * output_error_energy_) {
    adapting_ = output_;
    adapting_error_energy_ = output_error_energy_;
  }

  adapt();
  constrain(constrain_next_);
  constrain_next_ = (constrain_next_ + 1) % partitions_;
}

}  // namespace omvi::audio::aec
