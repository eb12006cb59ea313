// SyncProbe: diagnostic tracking of the delay estimator's lock state, switched
// on by the environment variable AUDIO_SYNC_PROBE set to exactly "1".
//
// When on, every analysis's status is compared with the last noted state and
// lock; a change is noted and written as one line to the log sink, for example
// "audio sync: locked lock=3000 (125.0 ms) at t=4.10s". The audio path is the
// same whether the probe is on or off.
//
// Thread: the capture processing thread. note() formats into a stack buffer
// and allocates nothing itself.
#pragma once

#include <cstdint>
#include <optional>

#include "audio/sync/sync_report.h"
#include "core/log.h"

namespace omvi::audio::sync {

// True exactly when `value` is "1" (a null value is an unset variable).
bool probe_mode_from_value(const char* value);

// Reads AUDIO_SYNC_PROBE. Call once, at set-up, never per chunk.
bool probe_mode_from_environment();

class SyncProbe {
 public:
  SyncProbe(bool enabled, core::LogSink& log_sink, std::uint32_t sample_rate_hz)
      : enabled_(enabled), log_sink_(&log_sink), sample_rate_hz_(sample_rate_hz) {}

  bool enabled() const { return enabled_; }

  // Notes `status` when the probe is on and its state or lock differs from the
  // last one noted; returns whether it noted a change.
  bool note(const SyncStatus& status, double time_s);

  // The last noted state and lock; none until the first change.
  std::optional<SyncState> noted_state() const { return noted_state_; }
  std::optional<std::int64_t> noted_lock() const { return noted_lock_; }

 private:
  bool enabled_;
  core::LogSink* log_sink_;
  std::uint32_t sample_rate_hz_;
  std::optional<SyncState> noted_state_;
  std::optional<std::int64_t> noted_lock_;
};

}  // namespace omvi::audio::sync
