// What the delay estimator reports for each pair it is fed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace omvi::audio::sync {

// The lock state. `Lost` is only ever reported, by the analysis that dropped
// the lock; the estimator itself is `Searching` again afterwards.
enum class SyncState : std::uint8_t { Searching = 0, Collecting = 1, Locked = 2, Holding = 3, Lost = 4 };

// "searching", "collecting", "locked", "holding", "lost".
const char* to_string(SyncState state);

// A snapshot of the estimator after one analysis.
struct SyncStatus {
  std::optional<std::int64_t> lock;     // after this analysis (the old lock when it was lost)
  std::optional<std::int64_t> lag;      // the measured lag; none when the analysis was gated
  std::optional<float> confidence;      // min(r1 / t1, r2 / t2); none when gated
  std::uint64_t count = 0;              // Locked/Holding/Lost: lag history length; Collecting: confirmed candidates
  std::uint64_t gated = 0;
  std::uint64_t rejected = 0;
  std::uint64_t jumps = 0;
  SyncState state = SyncState::Searching;

  bool operator==(const SyncStatus&) const = default;
};

// Both windows' RMS at the time of an analysis.
struct SyncLevels {
  float reference_rms = 0.0f;
  float mic_rms = 0.0f;
};

// The measurement behind a Rejected or Estimate report.
struct SyncMeasurement {
  std::int64_t lag = 0;
  float peak_to_mean = 0.0f;
  float peak_to_second = 0.0f;
};

// Fewer than a full window pushed, not yet time for an analysis, a correlation
// without any value above the float epsilon, or a failed transform.
struct SyncNotReady {};

// One of the windows was below the RMS gate.
struct SyncGated {
  SyncStatus status;
  double time_s = 0.0;
  SyncLevels levels;
};

// The peak was too weak, or (with `jump` set to the lock it disagreed with) too
// far from the held lock.
struct SyncRejected {
  std::optional<std::int64_t> jump;
  SyncStatus status;
  double time_s = 0.0;
  SyncMeasurement measurement;
  SyncLevels levels;
};

// An accepted measurement, with the drift of the lag once two are known.
struct SyncEstimate {
  SyncStatus status;
  std::optional<float> slope_samples_per_s;
  std::optional<float> drift_ms_per_min;
  std::optional<float> drift_ppm;
  double time_s = 0.0;
  SyncMeasurement measurement;
  SyncLevels levels;
};

using SyncReport = std::variant<SyncNotReady, SyncGated, SyncRejected, SyncEstimate>;

// The status a report carries; none for NotReady.
std::optional<SyncStatus> report_status(const SyncReport& report);

// One diagnostic line, for example
// "t=4.10s estimate lag=3000 r1=35.2 r2=4.10 state=locked lock=3000 count=3".
std::string describe(const SyncReport& report);

}  // namespace omvi::audio::sync
