// SyncLock: the lock state machine of the delay estimator.
//
// Searching --accepted measurement--> Collecting --3 agreeing--> Locked
// Locked --miss--> Holding --accepted within 48 samples--> Locked
// Holding --third consecutive miss--> Searching (reported once as Lost)
// Collecting --miss leaving no confirmed candidate--> Searching
//
// While collecting, measurements that passed the search thresholds are queued
// as confirmed candidates (at most 4 entries, misses queue as unconfirmed
// ones); a measurement more than 24 samples from the median of the confirmed
// candidates clears the queue first. Three confirmed candidates make the lock
// their median. While locked, accepted lags go into a history of 5 and the lock
// follows its median; a lag more than 48 samples away is a jump and counts as a
// miss, as do weak peaks and silent windows.
//
// Thread: owned by the estimator, on the capture processing thread. Nothing here
// allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/sync/fixed_fifo.h"
#include "audio/sync/gcc_phat.h"
#include "audio/sync/sync_constants.h"
#include "audio/sync/sync_report.h"

namespace omvi::audio::sync {

// A candidate: the lag of a measurement that passed while collecting, or none for a miss.
using SyncCandidates = FixedFifo<std::optional<std::int64_t>, kCandidateWindow>;
using SyncLagHistory = FixedFifo<std::int64_t, kHistoryLength>;
using SyncDetections = FixedFifo<std::int64_t, kCandidateWindow>;

struct SyncLock {
  SyncState state = SyncState::Searching;
  std::optional<std::int64_t> lock;
  SyncCandidates candidates;
  SyncLagHistory history;
  std::uint64_t misses = 0;  // consecutive misses while locked
  std::uint64_t gated = 0;
  std::uint64_t rejected = 0;
  std::uint64_t jumps = 0;

  // Locked or Holding with a lock.
  bool holds_lock() const { return (state == SyncState::Locked || state == SyncState::Holding) && lock.has_value(); }
};

// The snapshot of `lock` with the given measurement.
SyncStatus sync_status(const SyncLock& lock, std::optional<std::int64_t> lag, std::optional<float> confidence);

// Records one miss (a gated, rejected or jumping analysis) and returns the
// status after it; `Lost` with the old lock when this miss dropped the lock.
SyncStatus sync_probe_step(SyncLock& lock, std::optional<std::int64_t> lag, std::optional<float> confidence);

// The lags of the confirmed candidates, oldest first.
SyncDetections collect_sync_detections(const SyncCandidates& candidates);

// Appends `lag` to the lag history (dropping the oldest of 5) and sets the lock
// to the history's median.
void push_lag_median(SyncLock& lock, std::int64_t lag);

// Median: sorted ascending, the middle value, or the two middle values added
// and divided by 2 (rounded toward zero). 0 for an empty list.
std::int64_t lag_median(std::span<const std::int64_t> lags);
template <typename T, std::size_t N>
std::int64_t lag_median(const FixedFifo<T, N>& lags);

// Takes an accepted lag: follows the median while a lock is held, else runs
// the candidate step (which may make a lock). Resets the miss count.
SyncStatus sync_accept_lag(SyncLock& lock, std::int64_t lag, std::optional<float> confidence);

// Peak-to-mean and peak-to-second thresholds for the current state.
struct SyncThresholds {
  float peak_to_mean;
  float peak_to_second;
};
SyncThresholds sync_thresholds(const SyncLock& lock);

// min(r1 / t1, r2 / t2); a term whose threshold is not above the float epsilon counts as 1.
float sync_confidence(const PhatPeak& peak, SyncThresholds thresholds);

enum class SyncVerdict : std::uint8_t { Rejected, Jump, Accepted };

struct SyncJudgement {
  SyncVerdict verdict = SyncVerdict::Rejected;
  std::optional<std::int64_t> jump;  // the lock a jump disagreed with
  SyncStatus status;
};

// Judges one measured peak: the peak test, then the jump test while a lock is
// held, then acceptance. Updates the counters and the lock state.
SyncJudgement sync_judge_peak(SyncLock& lock, const PhatPeak& peak);

// Records an analysis whose windows were below the RMS gate.
SyncStatus sync_gate_miss(SyncLock& lock);

template <typename T, std::size_t N>
std::int64_t lag_median(const FixedFifo<T, N>& lags) {
  std::int64_t copy[N];
  for (std::size_t i = 0; i < lags.size(); ++i) copy[i] = lags[i];
  return lag_median(std::span<const std::int64_t>(copy, lags.size()));
}

}  // namespace omvi::audio::sync
