/*
 * Turns the outcome of one analysis, a measured peak or a gated miss, into one transition of a
 * SyncLock and returns a snapshot taken after it. A peak enters through sync_judge_peak, which
 * picks thresholds from the current state and passes the peak on to sync_accept_lag, or to
 * sync_probe_step if it is weak or jumps. Gated analyses go straight to sync_probe_step. All state
 * lives in the caller's SyncLock, so calls must follow analysis order.
 */
#include "audio/sync/sync_lock.h"

#include <algorithm>
#include <cstdlib>

namespace omvi::audio::sync {

SyncStatus sync_status(const SyncLock& lock, std::optional<std::int64_t> lag, std::optional<float> confidence) {
  SyncStatus s;
  s.lock = lock.lock;
  s.lag = lag;
  s.confidence = confidence;
  s.state = lock.state;
  if (lock.holds_lock()) {
    // While a lock is held the count is the history size; while collecting, queued misses are left
    // out of it.
    s.count = lock.history.size();
  } else if (lock.state == SyncState::Collecting) {
    s.count = collect_sync_detections(lock.candidates).size();
  }
  s.gated = lock.gated;
  s.rejected = lock.rejected;
  s.jumps = lock.jumps;
  return s;
}

SyncStatus sync_probe_step(SyncLock& lock, std::optional<std::int64_t> lag, std::optional<float> confidence) {
  if (lock.holds_lock()) {
    ++lock.misses;
    if (lock.misses >= kMissesToUnlock) {
      // Taken before the reset below, so the Lost report still carries the old lock and history
      // count. Lost exists only in this returned copy; the stored state goes straight to
      // Searching.
      SyncStatus lost = sync_status(lock, lag, confidence);
      lost.state = SyncState::Lost;
      lock.state = SyncState::Searching;
      lock.lock.reset();
      lock.history.clear();
      lock.candidates.clear();
      lock.misses = 0;
      return lost;
    }
    lock.state = SyncState::Holding;
  } else if (lock.state == SyncState::Collecting) {
    // A miss uses up a queue slot, so a run of misses pushes old confirmed lags out.
    lock.candidates.push_back(std::nullopt);
    if (collect_sync_detections(lock.candidates).empty()) {
      lock.candidates.clear();
      lock.state = SyncState::Searching;
    }
  } else {
    lock.state = SyncState::Searching;
  }
  return sync_status(lock, lag, confidence);
}

SyncDetections collect_sync_detections(const SyncCandidates& candidates) {
  SyncDetections out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i]) out.push_back(*candidates[i]);
  }
  return out;
}

std::int64_t lag_median(std::span<const std::int64_t> lags) {
  if (lags.empty()) return 0;
  std::int64_t sorted[kHistoryLength > kCandidateWindow ? kHistoryLength : kCandidateWindow];
  // Bounds the writes to the local buffer; only the first n entries of a longer span count.
  const std::size_t n = std::min(lags.size(), std::size(sorted));
  // Insertion sort: at most five values.
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    while (j > 0 && sorted[j - 1] > lags[i]) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = lags[i];
  }
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;  // integer division rounds toward zero
}

void push_lag_median(SyncLock& lock, std::int64_t lag) {
  lock.history.push_back(lag);
  lock.lock = lag_median(lock.history);
}

SyncStatus sync_accept_lag(SyncLock& lock, std::int64_t lag, std::optional<float> confidence) {
  lock.misses = 0;
  if (lock.holds_lock()) {
    lock.state = SyncState::Locked;
    push_lag_median(lock, lag);
    return sync_status(lock, lag, confidence);
  }

  // Candidate step.
  const SyncDetections confirmed = collect_sync_detections(lock.candidates);
  // Compared before the new lag is queued, so it cannot pull the median towards itself. With 3000
  // and 3001 queued the median is 3000: 3024 stays, 3025 clears.
  if (!confirmed.empty() && std::llabs(lag_median(confirmed) - lag) > kCandidateToleranceSamples) {
    lock.candidates.clear();
  }
  lock.candidates.push_back(lag);
  lock.state = SyncState::Collecting;

  const SyncDetections now_confirmed = collect_sync_detections(lock.candidates);
  if (now_confirmed.size() >= kConfirmationsNeeded) {
    lock.history.clear();
    // Replaying the lags seeds the history; the last push sets the lock to the median of them all.
    for (std::size_t i = 0; i < now_confirmed.size(); ++i) push_lag_median(lock, now_confirmed[i]);
    lock.candidates.clear();
    lock.state = SyncState::Locked;
  }
  return sync_status(lock, lag, confidence);
}

SyncThresholds sync_thresholds(const SyncLock& lock) {
  if (lock.holds_lock()) return {kLockedPeakToMean, kLockedPeakToSecond};
  return {kSearchPeakToMean, kSearchPeakToSecond};
}

float sync_confidence(const PhatPeak& peak, SyncThresholds t) {
  const float a = t.peak_to_mean > kAnalysisEpsilon ? peak.peak_to_mean / t.peak_to_mean : 1.0f;
  const float b = t.peak_to_second > kAnalysisEpsilon ? peak.peak_to_second / t.peak_to_second : 1.0f;
  return std::min(a, b);
}

SyncJudgement sync_judge_peak(SyncLock& lock, const PhatPeak& peak) {
  const SyncThresholds t = sync_thresholds(lock);
  const float confidence = sync_confidence(peak, t);
  SyncJudgement j;
  // Written as a negated pass test so that a NaN ratio is rejected too.
  if (!(peak.peak_to_mean >= t.peak_to_mean && peak.peak_to_second >= t.peak_to_second)) {
    ++lock.rejected;
    j.verdict = SyncVerdict::Rejected;
    j.status = sync_probe_step(lock, peak.lag_samples, confidence);
    return j;
  }
  if (lock.holds_lock() && std::llabs(peak.lag_samples - *lock.lock) > kJumpLimitSamples) {
    ++lock.jumps;
    j.verdict = SyncVerdict::Jump;
    // Copied before the probe step, because a third miss resets the lock.
    j.jump = lock.lock;
    j.status = sync_probe_step(lock, peak.lag_samples, confidence);
    return j;
  }
  j.verdict = SyncVerdict::Accepted;
  j.status = sync_accept_lag(lock, peak.lag_samples, confidence);
  return j;
}

SyncStatus sync_gate_miss(SyncLock& lock) {
  ++lock.gated;
  return sync_probe_step(lock, std::nullopt, std::nullopt);
}

}  // namespace omvi::audio::sync
