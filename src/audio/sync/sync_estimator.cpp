/*
 * Turns raw microphone and reference samples into a lag, a lock and finally a delay for the
 * streams. feed() writes each pair into two rings that share one write position; when an analysis
 * is due, the rings are copied into the correlator's windows, the peak is measured and the lock
 * state judges it. The resulting status sets the alignment that align() reads, so a pair has to be
 * fed before it is aligned if a new lock is to apply to it.
 */
#include "audio/sync/sync_estimator.h"

#include <algorithm>
#include <cmath>

namespace omvi::audio::sync {

// Members initialise in declaration order, so sizes_ and options_ must stay declared ahead of the
// members built from them. The probe reads options_ because the parameter has been moved from by
// then.
SyncEstimator::SyncEstimator(std::uint32_t sample_rate_hz, SyncEstimatorOptions options)
    : sample_rate_hz_(sample_rate_hz),
      sizes_(sync_sizes(sample_rate_hz)),
      options_(std::move(options)),
      reference_ring_(sizes_.window_samples, 0.0f),
      mic_ring_(sizes_.window_samples, 0.0f),
      phat_(sizes_.window_samples, sizes_.max_lag_samples, kCrossSpectrumMemory,
            PeakSearch{kRivalPeakMinDistance, static_cast<std::int64_t>(sizes_.echo_window_samples),
                       kFirstArrivalRatio, kHeldArrivalRatio}),
      mic_line_(sizes_.max_lag_samples),
      speaker_line_(sizes_.max_lag_samples),
      probe_(options_.probe_mode, options_.log_sink ? *options_.log_sink : core::null_log_sink(), sample_rate_hz) {}

SyncFeed SyncEstimator::feed(std::span<const float> mic, std::span<const float> reference) noexcept {
  try {
    SyncFeed out;
    out.report = push_and_analyse(mic, reference);
    if (const auto status = report_status(*out.report)) {
      // The state is checked as well as the lock because a Lost status still carries the old lag,
      // which must no longer be applied.
      const Alignment next = (status->state == SyncState::Locked || status->state == SyncState::Holding) && status->lock
                                 ? Alignment::from_lag(*status->lock)
                                 : Alignment::none();
      // Whether the lock moved by at most `limit` samples and stayed on its side.
      const auto move_within = [&](std::size_t limit) {
        // The smaller count is subtracted from the larger because both are unsigned. A change of
        // side fails whatever its distance.
        return next.kind == alignment_.kind && next.kind != Alignment::Kind::None &&
               (next.samples > alignment_.samples ? next.samples - alignment_.samples
                                                  : alignment_.samples - next.samples) <= limit;
      };
      // A lock that moves by a sample or two (a peak between two samples, the
      // median of five flipping) keeps the alignment. One that moves within the
      // candidate tolerance moves it but keeps the echo canceller (see the header).
      if (next != alignment_ && !move_within(kAlignmentSlackSamples)) {
        // Must be worked out before alignment_ is overwritten. From 3000, a lock at 3024 moves the
        // delay and keeps the canceller, while 3030 resets it. Distances run from the applied
        // alignment, not the previous lock, so slow steps add up: 3002 is ignored, then 3003 is
        // applied.
        out.reset_canceller = !move_within(static_cast<std::size_t>(kCandidateToleranceSamples));
        alignment_ = next;
        out.alignment_changed = true;
      }
      probe_.note(*status, analysis_time_s());
    }
    return out;
  } catch (...) {
    // The details are of no use to the capture; the pair simply gets no report.
    ++faults_;
    return {};
  }
}

void SyncEstimator::align(std::span<const float> mic, std::span<const float> reference, std::span<float> mic_out,
                          std::span<float> reference_out) {
  mic_line_.process(mic, mic_out, alignment_.mic_delay_samples());
  speaker_line_.process(reference, reference_out, alignment_.speaker_delay_samples());
}

// Time is counted in pushed samples, not read from a clock. A zero rate gives 0.0, which also
// keeps the slope from being computed.
double SyncEstimator::analysis_time_s() const {
  return sample_rate_hz_ ? static_cast<double>(total_) / sample_rate_hz_ : 0.0;
}

SyncReport SyncEstimator::push_and_analyse(std::span<const float> mic, std::span<const float> reference) {
  // Surplus samples of the longer span are dropped so that both rings stay in step.
  const std::size_t k = std::min(mic.size(), reference.size());
  const std::size_t w = sizes_.window_samples;
  for (std::size_t i = 0; i < k; ++i) {
    // A non-finite sample would poison a whole window's correlation: it counts as silence.
    reference_ring_[ring_position_] = std::isfinite(reference[i]) ? reference[i] : 0.0f;
    mic_ring_[ring_position_] = std::isfinite(mic[i]) ? mic[i] : 0.0f;
    ring_position_ = ring_position_ + 1 == w ? 0 : ring_position_ + 1;
  }
  ring_fill_ = static_cast<std::size_t>(std::min<std::uint64_t>(ring_fill_ + k, w));
  total_ += k;
  since_analysis_ += k;
  // Both conditions matter: at 24 kHz the 32,768-sample window fills last, at 8 kHz the
  // 8,192-sample window is full long before the interval has passed.
  if (ring_fill_ < w || since_analysis_ < kAnalysisIntervalSamples) return SyncNotReady{};
  // Cleared before the analysis, so one that throws is retried after a full interval and not on
  // the next pair. The overshoot is discarded: 480-sample chunks give an analysis every 16,320
  // samples.
  since_analysis_ = 0;
  return analyse();
}

SyncReport SyncEstimator::analyse() {
  if (options_.before_analysis) options_.before_analysis();

  // The rings in time order: from the write position to the end, then the start.
  const auto unroll = [this](const std::vector<float>& ring, std::span<float> window) {
    // The write position holds the oldest sample only once the ring is full, which the caller has
    // checked.
    const auto split = ring.begin() + static_cast<std::ptrdiff_t>(ring_position_);
    std::copy(ring.begin(), split, std::copy(split, ring.end(), window.begin()));
  };
  unroll(reference_ring_, phat_.reference_window());
  unroll(mic_ring_, phat_.mic_window());

  const double t = analysis_time_s();
  const SyncLevels levels{window_rms(phat_.reference_window()), window_rms(phat_.mic_window())};
  if (levels.reference_rms < kRmsGate || levels.mic_rms < kRmsGate) {
    phat_.forget();
    return SyncGated{sync_gate_miss(lock_), t, levels};
  }

  const std::optional<PhatPeak> peak = phat_.analyse(lock_.holds_lock() ? lock_.lock : std::nullopt);
  // A constant signal can pass the RMS gate and still give no peak. This returns before the
  // judgement, so it counts as neither a hit nor a miss.
  if (!peak) return SyncNotReady{};
  const SyncMeasurement measurement{peak->lag_samples, peak->peak_to_mean, peak->peak_to_second};

  SyncJudgement judgement = sync_judge_peak(lock_, *peak);
  // Rejected lags leave the slope's history alone, so the next accepted lag is compared with the
  // last accepted one over the longer time between them.
  if (judgement.verdict != SyncVerdict::Accepted) {
    return SyncRejected{judgement.jump, judgement.status, t, measurement, levels};
  }

  SyncEstimate estimate{judgement.status, std::nullopt, std::nullopt, std::nullopt, t, measurement, levels};
  const auto best = static_cast<float>(peak->lag_samples);
  if (last_time_s_ && last_lag_) {
    const auto dt = static_cast<float>(t - *last_time_s_);
    if (dt > 0.0f) {
      const float v = (best - *last_lag_) / dt;
      // The first slope is taken as it is, later ones are smoothed. With a slope of 0, a step from
      // 3000 to 3020 over 0.68 s gives v of about 29.4 and a new slope of about 5.9 samples per
      // second, or 245 ppm at 24 kHz.
      slope_ = slope_ ? 0.8f * *slope_ + 0.2f * v : v;
      estimate.slope_samples_per_s = slope_;
      if (sample_rate_hz_) {
        estimate.drift_ms_per_min = *slope_ * 60'000.0f / static_cast<float>(sample_rate_hz_);
        estimate.drift_ppm = *slope_ * 1'000'000.0f / static_cast<float>(sample_rate_hz_);
      }
    }
  }
  last_time_s_ = t;
  last_lag_ = best;
  return estimate;
}

SyncEstimator new_sync_estimator(std::uint32_t sample_rate_hz) {
  return new_sync_estimator(sample_rate_hz, core::null_log_sink());
}

SyncEstimator new_sync_estimator(std::uint32_t sample_rate_hz, core::LogSink& log_sink) {
  SyncEstimatorOptions options;
  options.probe_mode = probe_mode_from_environment();
  // The estimator's options keep this address, so the sink must outlive the estimator.
  options.log_sink = &log_sink;
  return SyncEstimator(sample_rate_hz, std::move(options));
}

}  // namespace omvi::audio::sync
