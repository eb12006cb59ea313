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

GccPhat::GccPhat(std::size_t window_samples, std::size_t max_lag_samples, float memory, PeakSearch search)
    : window_samples_(window_samples),
      max_lag_samples_(max_lag_samples),
      search_(search),
      fft_(2 * window_samples),
      padded_reference_(2 * window_samples, 0.0f),
      padded_mic_(2 * window_samples, 0.0f),
      reference_spectrum_(fft_.num_bins()),
      mic_spectrum_(fft_.num_bins()),
      band_bins_(std::max<std::size_t>(fft_.num_bins() / kVotingBands, 1)),
      reference_band_power_((fft_.num_bins() + band_bins_ - 1) / band_bins_, 0.0),
      mic_band_power_(reference_band_power_.size(), 0.0),
      memory_(std::clamp(memory, 0.0f, 0.99f)),
      averaged_cross_(memory_ > 0.0f ? fft_.num_bins() : 0) {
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

std::optional<PhatPeak> GccPhat::analyse(std::optional<std::int64_t> held_lag) {
  const std::size_t w = window_samples_;

  remove_mean(reference_window());
  remove_mean(mic_window());
  std::fill(padded_reference_.begin() + static_cast<std::ptrdiff_t>(w), padded_reference_.end(), 0.0f);
  std::fill(padded_mic_.begin() + static_cast<std::ptrdiff_t>(w), padded_mic_.end(), 0.0f);

  if (!fft_.forward(padded_reference_, reference_spectrum_)) return std::nullopt;
  if (!fft_.forward(padded_mic_, mic_spectrum_)) return std::nullopt;

  // Which bands may vote: a band whose power, in either signal, lies far below
  // that signal's mean band power holds no common sound (the empty top of a
  // band-limited source brought to a higher rate, a telephone band's edges) and
  // would only add a lag-0 artefact of the converters both streams share.
  const std::size_t bins = mic_spectrum_.size();
  std::fill(reference_band_power_.begin(), reference_band_power_.end(), 0.0);
  std::fill(mic_band_power_.begin(), mic_band_power_.end(), 0.0);
  for (std::size_t k = 0; k < bins; ++k) {
    const std::size_t b = std::min(k / band_bins_, reference_band_power_.size() - 1);
    reference_band_power_[b] += std::norm(reference_spectrum_[k]);
    mic_band_power_[b] += std::norm(mic_spectrum_[k]);
  }
  double reference_mean = 0.0, mic_mean = 0.0;
  for (std::size_t b = 0; b < reference_band_power_.size(); ++b) {
    reference_mean += reference_band_power_[b];
    mic_mean += mic_band_power_[b];
  }
  reference_mean /= static_cast<double>(reference_band_power_.size());
  mic_mean /= static_cast<double>(mic_band_power_.size());

  // Phase transform over the voting bins: keep only the phase of the cross
  // spectrum conj(R) * X there, zero elsewhere.
  for (std::size_t k = 0; k < bins; ++k) {
    const std::size_t b = std::min(k / band_bins_, reference_band_power_.size() - 1);
    const bool votes = reference_band_power_[b] >= kEmptyBandRatio * reference_mean &&
                       mic_band_power_[b] >= kEmptyBandRatio * mic_mean;
    const float rr = reference_spectrum_[k].real(), ri = reference_spectrum_[k].imag();
    const float xr = mic_spectrum_[k].real(), xi = mic_spectrum_[k].imag();
    const float cr = rr * xr + ri * xi;
    const float ci = rr * xi - ri * xr;
    const float a = std::sqrt(cr * cr + ci * ci);
    mic_spectrum_[k] =
        votes && a > kAnalysisEpsilon ? std::complex<float>(cr / a, ci / a) : std::complex<float>(0.0f, 0.0f);
  }
  if (memory_ > 0.0f) {
    // The phases of earlier windows carry the same echo path: their average holds
    // a room's several paths steady where one window's peak wanders among them.
    for (std::size_t k = 0; k < bins; ++k) {
      averaged_cross_[k] = memory_ * averaged_cross_[k] + (1.0f - memory_) * mic_spectrum_[k];
      mic_spectrum_[k] = averaged_cross_[k];
    }
  }

  std::vector<float>& correlation = padded_reference_;
  if (!fft_.inverse(mic_spectrum_, correlation)) return std::nullopt;

  return find_phat_peak(correlation, max_lag_samples_, search_, held_lag);
}

std::optional<PhatPeak> find_phat_peak(std::span<const float> correlation, std::size_t max_lag_samples,
                                       PeakSearch search, std::optional<std::int64_t> held_lag) {
  const auto m = static_cast<std::int64_t>(correlation.size());
  const auto d = static_cast<std::int64_t>(max_lag_samples);
  if (m == 0 || 2 * d >= m) return std::nullopt;
  const auto mag = [&](std::int64_t lag) { return std::fabs(correlation[static_cast<std::size_t>(lag >= 0 ? lag : m + lag)]); };
  const std::int64_t rival_distance = std::max<std::int64_t>(search.rival_distance, 1);
  const std::int64_t window = std::max<std::int64_t>(search.echo_window, 0);

  std::int64_t strongest = -d;
  float peak = mag(-d);
  double sum = 0.0;
  for (std::int64_t lag = -d; lag <= d; ++lag) {
    const float v = mag(lag);
    sum += v;
    if (v > peak) {  // strict: among equal values the earliest lag stays
      peak = v;
      strongest = lag;
    }
  }
  if (!(peak > kAnalysisEpsilon)) return std::nullopt;

  // The first arrival: the earliest lobe within the window before the largest
  // peak that rises within the ratio of it, taken at its top. The lobe the two
  // streams' converters share at lag 0 is no arrival. Where that lobe lies
  // beyond the candidate tolerance from a held lag, the held lag's lobe stays
  // the first arrival while it rises within the held ratio: neither a chance
  // lobe before it (a talker near the microphone) nor a window in which the
  // direct sound dips under the first ratio moves a held lock.
  std::int64_t first = strongest;
  if (window > 0 && search.first_arrival_ratio >= 1.0f) {
    const float level = peak / search.first_arrival_ratio;
    const std::int64_t from = std::max(strongest - window, -d);
    const auto at_artefact = [&](std::int64_t lag) { return std::llabs(lag) < rival_distance; };
    for (std::int64_t lag = from; lag < strongest; ++lag) {
      if (mag(lag) >= level && !at_artefact(lag)) {
        first = lag;
        while (first < strongest && mag(first + 1) >= mag(first)) ++first;
        break;
      }
    }
    if (held_lag && std::llabs(first - *held_lag) > kCandidateToleranceSamples) {
      std::int64_t top = first;
      for (std::int64_t lag = std::max(*held_lag - kCandidateToleranceSamples, from);
           lag <= std::min(*held_lag + kCandidateToleranceSamples, strongest); ++lag) {
        if (top == first || mag(lag) > mag(top)) top = lag;
      }
      if (top != first && search.held_arrival_ratio >= 1.0f && mag(top) * search.held_arrival_ratio >= peak) {
        first = top;
      }
    }
  }

  // Rivals lie before the first arrival's lobe or after the echo's later paths.
  const std::int64_t own_from = first - rival_distance + 1;
  const std::int64_t own_to = std::max(first + window, strongest + rival_distance - 1);
  float second = 0.0f;
  for (std::int64_t lag = -d; lag < own_from; ++lag) second = std::max(second, mag(lag));
  for (std::int64_t lag = own_to + 1; lag <= d; ++lag) second = std::max(second, mag(lag));

  const double mean_others =
      std::max(sum - static_cast<double>(peak), 0.0) / static_cast<double>(std::max<std::int64_t>(2 * d, 1));
  PhatPeak out;
  out.lag_samples = first;
  out.strongest_lag_samples = strongest;
  out.peak = peak;
  out.peak_to_mean = static_cast<float>(peak / std::max(mean_others, 1e-6));
  out.peak_to_second = peak / std::max(second, 1e-6f);
  return out;
}

void GccPhat::forget() { std::fill(averaged_cross_.begin(), averaged_cross_.end(), std::complex<float>(0.0f, 0.0f)); }

float GccPhat::correlation_at(std::int64_t lag) const {
  const auto d = static_cast<std::int64_t>(max_lag_samples_);
  if (lag < -d || lag > d) return 0.0f;
  const auto m = static_cast<std::int64_t>(fft_.size());
  return padded_reference_[static_cast<std::size_t>(lag >= 0 ? lag : m + lag)];
}

}  // namespace omvi::audio::sync
