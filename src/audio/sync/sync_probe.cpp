/*
 * Reduces a run of estimator statuses to log lines by remembering the last state and lock and
 * skipping a status that repeats both.
 */
#include "audio/sync/sync_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace omvi::audio::sync {

bool probe_mode_from_value(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool probe_mode_from_environment() { return probe_mode_from_value(std::getenv("AUDIO_SYNC_PROBE")); }

bool SyncProbe::note(const SyncStatus& status, double time_s) {
  if (!enabled_) return false;
  // Both remembered values start empty, so the first status counts as a change; confidence and
  // counters are not compared.
  if (noted_state_ == status.state && noted_lock_ == status.lock) return false;
  noted_state_ = status.state;
  noted_lock_ = status.lock;

  char line[160];
  int n = 0;
  if (status.lock) {
    // A lock of 3000 samples at 24000 Hz gives 125.0 ms; a zero rate gives 0.0 instead of a
    // division by zero.
    const double ms = sample_rate_hz_ ? static_cast<double>(*status.lock) * 1000.0 / sample_rate_hz_ : 0.0;
    n = std::snprintf(line, sizeof line, "%s lock=%lld (%.1f ms) at t=%.2fs", to_string(status.state),
                      static_cast<long long>(*status.lock), ms, time_s);
  } else {
    n = std::snprintf(line, sizeof line, "%s, no lock, at t=%.2fs", to_string(status.state), time_s);
  }
  // snprintf returns the length it wanted, so a cut line is capped at 159 characters.
  if (n > 0) log_sink_->write(core::LogLevel::info, "audio sync", std::string_view(line, std::min<std::size_t>(n, sizeof line - 1)));
  return true;
}

}  // namespace omvi::audio::sync
