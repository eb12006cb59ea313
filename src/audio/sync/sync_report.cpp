/*
 * Turns the estimator's report variant into a status or a line of text. The describe function
 * picks the alternative, writes the time and outcome first, then adds the measurement where there
 * is one and ends with the status. The pieces carry their own leading space, so they can be joined
 * in sequence without separators.
 */
#include "audio/sync/sync_report.h"

#include <algorithm>
#include <cstdio>

namespace omvi::audio::sync {

const char* to_string(SyncState state) {
  switch (state) {
    case SyncState::Searching:
      return "searching";
    case SyncState::Collecting:
      return "collecting";
    case SyncState::Locked:
      return "locked";
    case SyncState::Holding:
      return "holding";
    case SyncState::Lost:
      return "lost";
  }
  return "unknown";
}

std::optional<SyncStatus> report_status(const SyncReport& report) {
  return std::visit(
      [](const auto& r) -> std::optional<SyncStatus> {
        // The test must be at compile time: SyncNotReady has no status member, so the other branch
        // would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, SyncNotReady>) {
          return std::nullopt;
        } else {
          return r.status;
        }
      },
      report);
}

namespace {

// Arguments go through C varargs unchecked, so callers cast each to the type its specifier
// expects. Text beyond 255 characters is cut, and a formatting error yields an empty string.
std::string format(const char* fmt, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : std::string();
}

std::string describe_status(const SyncStatus& s) {
  std::string out = format(" state=%s", to_string(s.state));
  // A missing lock is spelled out, while a missing confidence leaves its field out. The status's
  // own lag is not printed here.
  out += s.lock ? format(" lock=%lld", static_cast<long long>(*s.lock)) : std::string(" lock=none");
  if (s.confidence) out += format(" conf=%.2f", static_cast<double>(*s.confidence));
  out += format(" count=%llu gated=%llu rejected=%llu jumps=%llu", static_cast<unsigned long long>(s.count),
                static_cast<unsigned long long>(s.gated), static_cast<unsigned long long>(s.rejected),
                static_cast<unsigned long long>(s.jumps));
  return out;
}

std::string describe_measurement(const SyncMeasurement& m, const SyncLevels& l) {
  return format(" lag=%lld r1=%.2f r2=%.2f rms_ref=%.4f rms_mic=%.4f", static_cast<long long>(m.lag),
                static_cast<double>(m.peak_to_mean), static_cast<double>(m.peak_to_second),
                static_cast<double>(l.reference_rms), static_cast<double>(l.mic_rms));
}

}  // namespace

std::string describe(const SyncReport& report) {
  if (const auto* g = std::get_if<SyncGated>(&report)) {
    return format("t=%.2fs gated rms_ref=%.4f rms_mic=%.4f", g->time_s, static_cast<double>(g->levels.reference_rms),
                  static_cast<double>(g->levels.mic_rms)) +
           describe_status(g->status);
  }
  if (const auto* r = std::get_if<SyncRejected>(&report)) {
    // The optional is tested for presence, not value, so a jump from lock 0 still reads "jump
    // from=0"; the lag that follows is the new measurement.
    std::string out = format("t=%.2fs %s", r->time_s, r->jump ? "jump" : "rejected");
    if (r->jump) out += format(" from=%lld", static_cast<long long>(*r->jump));
    return out + describe_measurement(r->measurement, r->levels) + describe_status(r->status);
  }
  if (const auto* e = std::get_if<SyncEstimate>(&report)) {
    std::string out = format("t=%.2fs estimate", e->time_s) + describe_measurement(e->measurement, e->levels);
    if (e->drift_ms_per_min) out += format(" drift=%.3fms/min", static_cast<double>(*e->drift_ms_per_min));
    return out + describe_status(e->status);
  }
  // The three alternatives that carry a status have returned by now.
  return "not ready";
}

}  // namespace omvi::audio::sync
