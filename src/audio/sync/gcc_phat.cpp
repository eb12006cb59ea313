#include "audio/sync/gcc_phat.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/sync/sync_constants.h"

namespace omvi::audio::sync {

namespace {

void remove_mean(std::span<float> window) {
  if (window.empty()) return;
  double sum = 0.0;
  for (float x : window) sum += x;
  const auto mean = static_cast<float>(sum / static_cast<double>(window.size()));
  for (float& x : window) x -= mean;
}

}  // namespace

float window_rms(std::span<const float> window) {
  if (window.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : window) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(window.size())));
}

GccPhat::GccPhat(std::size_t window_samples, std::size_t max_lag_samples)
    : window_samples_(window_samples),
      max_lag_samples_(max_lag_samples),
      fft_(2 * window_samples),
      padded_reference_(2 * window_samples, 0.0f),
      padded_mic_(2 * window_samples, 0.0f),
      reference_spectrum_(fft_.num_bins()),
      mic_spectrum_(fft_.num_bins()) {
  if (window_samples == 0 || max_lag_samples >= window_samples) {
    throw std::invalid_argument("the maximum lag must be below the window size");
  }
}

std::optional<PhatPeak> GccPhat::analyse(std::span<const float> reference, std::span<const float> mic) {
  if (reference.size() != window_samples_ || mic.size() != window_samples_) return std::nullopt;
  std::copy(reference.begin(), reference.end(), padded_reference_.begin());
  std::copy(mic.begin(), mic.end(), padded_mic_.begin());
  return analyse();
}

std::optional<PhatPeak> GccPhat::analyse() {
  const std::size_t w = window_samples_;

  remove_mean(reference_window());
  remove_mean(mic_window());
  std::fill(padded_reference_.begin() + static_cast<std::ptrdiff_t>(w), padded_reference_.end(), 0.0f);
  std::fill(padded_mic_.begin() + static_cast<std::ptrdiff_t>(w), padded_mic_.end(), 0.0f);

  if (!fft_.forward(padded_reference_, reference_spectrum_)) return std::nullopt;
  if (!fft_.forward(padded_mic_, mic_spectrum_)) return std::nullopt;

  // Phase transform: keep only the phase of the cross spectrum conj(R) * X.
  for (std::size_t k = 0; k < mic_spectrum_.size(); ++k) {
    const float rr = reference_spectrum_[k].real(), ri = reference_spectrum_[k].imag();
    const float xr = mic_spectrum_[k].real(), xi = mic_spectrum_[k].imag();
    const float cr = rr * xr + ri * xi;
    const float ci = rr * xi - ri * xr;
    const float a = std::sqrt(cr * cr + ci * ci);
    mic_spectrum_[k] = a > kAnalysisEpsilon ? std::complex<float>(cr / a, ci / a) : std::complex<float>(0.0f, 0.0f);
  }

  std::vector<float>& correlation = padded_reference_;
  if (!fft_.inverse(mic_spectrum_, correlation)) return std::nullopt;

  return find_phat_peak(correlation, max_lag_samples_);
}

std::optional<PhatPeak> find_phat_peak(std::span<const float> correlation, std::size_t max_lag_samples) {
  const auto m = static_cast<std::int64_t>(correlation.size());
  const auto d = static_cast<std::int64_t>(max_lag_samples);
  if (m == 0 || 2 * d >= m) return std::nullopt;
  const auto mag = [&](std::int64_t lag) { return std::fabs(correlation[static_cast<std::size_t>(lag >= 0 ? lag : m + lag)]); };

  std::int64_t best = -d;
  float peak = mag(-d);
  double sum = 0.0;
  for (std::int64_t lag = -d; lag <= d; ++lag) {
    const float v = mag(lag);
    sum += v;
    if (v > peak) {  // strict: among equal values the earliest lag stays
      peak = v;
      best = lag;
    }
  }
  if (!(peak > kAnalysisEpsilon)) return std::nullopt;

  float second = 0.0f;
  for (std::int64_t lag = -d; lag <= best - kSecondPeakMinDistance; ++lag) second = std::max(second, mag(lag));
  for (std::int64_t lag = best + kSecondPeakMinDistance; lag <= d; ++lag) second = std::max(second, mag(lag));

  const double mean_others =
      std::max(sum - static_cast<double>(peak), 0.0) / static_cast<double>(std::max<std::int64_t>(2 * d, 1));
  PhatPeak out;
  out.lag_samples = best;
  out.peak = peak;
  out.peak_to_mean = static_cast<float>(peak / std::max(mean_others, 1e-6));
  out.peak_to_second = peak / std::max(second, 1e-6f);
  return out;
}

float GccPhat::correlation_at(std::int64_t lag) const {
  const auto d = static_cast<std::int64_t>(max_lag_samples_);
  if (lag < -d || lag > d) return 0.0f;
  const auto m = static_cast<std::int64_t>(fft_.size());
  return padded_reference_[static_cast<std::size_t>(lag >= 0 ? lag : m + lag)];
}

}  // namespace omvi::audio::sync
