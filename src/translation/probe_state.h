// Latency probes of one stream connection: which probe is outstanding, the
// window of recent on-time round trips and the allowance derived from it,
// and the verdict of each probe. Times are durations since the connection
// came up. Shared by the connection task (probe send, pong), the writer
// (stamping the send) and the probe timer under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace omvi::translation {

// The link-quality byte carried unchanged to the session and to playback:
// a probe's verdict, or kConnectionUp when a connection came up.
enum class ProbeVerdict : std::uint8_t {
  on_time = 0,     // the pong came within the allowance
  late = 1,        // the pong came after the allowance
  unanswered = 2,  // the ping was sent and no pong came within the allowance
  unsent = 3,      // the writer did not send the ping within the allowance
};
inline constexpr std::uint8_t kConnectionUp = 4;

struct ProbeSettings {
  double factor = 3.0;
  std::size_t window_size = 9;
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
  std::chrono::nanoseconds min_allowance = std::chrono::milliseconds(300);
};

class ProbeState {
 public:
  using duration = std::chrono::nanoseconds;

  struct Probe {
    std::uint64_t id;
    duration allowance;
  };

  // What the probe timer does next: report a verdict (the probe is decided),
  // sleep until `due` and check again, or end (the probe is gone).
  struct TimerStep {
    std::optional<ProbeVerdict> verdict;
    std::optional<duration> due;
  };

  explicit ProbeState(ProbeSettings settings = {}) : settings_(settings) {}

  // On a tick: starts probe counter+1 with the current allowance, or nothing
  // while a probe is pending. Any thread.
  std::optional<Probe> start(duration now);

  // The writer takes the ping of probe `id`: stamps its send time when it is
  // the pending probe, not stamped yet, and not later than its allowance
  // after creation. Returns whether it stamped. Any thread.
  bool stamp_sent(std::uint64_t id, duration now);

  // A pong: counts only with an 8-byte payload equal to the pending, stamped
  // probe's id; gives its verdict (on time ones enter the window). Any thread.
  std::optional<ProbeVerdict> on_pong(std::span<const std::uint8_t> payload, duration now);

  // The probe timer of `id` at `now`. Any thread.
  TimerStep timer_step(std::uint64_t id, duration now);

  // The allowance a probe started now would get. Any thread.
  duration allowance() const;
  std::vector<duration> window() const;
  const ProbeSettings& settings() const { return settings_; }

 private:
  struct Pending {
    std::uint64_t id;
    duration created_at;
    std::optional<duration> sent_at;
    duration allowance;
  };
  duration allowance_locked() const;
  duration due(const Pending& p) const { return p.sent_at.value_or(p.created_at) + p.allowance; }

  const ProbeSettings settings_;
  mutable std::mutex mutex_;
  std::deque<duration> rtt_window_;
  std::optional<Pending> pending_;
  std::uint64_t counter_ = 0;
};

// The 8-byte ping payload of a probe id (unsigned 64-bit little-endian).
std::vector<std::uint8_t> probe_payload(std::uint64_t id);
std::optional<std::uint64_t> probe_id_of(std::span<const std::uint8_t> payload);

}  // namespace omvi::translation
