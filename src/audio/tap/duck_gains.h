// The gains Omvi itself applied to other programs' streams (ducking), so that
// the system-audio tap can undo them: the server's per-stream monitors record
// after the stream's volume, and the tap should hear the program as it was.
//
// The ducking thread announces a change before it sets the volume and confirms
// once the server did it. From the announcement until 100 ms after the
// confirmation the tap multiplies by the smaller of the old and the new inverse
// gain: a change may dip what the tap hears for about that long, never boost it.
//
// Any thread; a small mutex guards the table (neither side is real-time).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace omvi::audio::tap {

inline constexpr auto kDuckSettle = std::chrono::milliseconds(100);
// Gains below this count as this (ducking never sets 0; a tiny gain must not
// blow the compensation up).
inline constexpr float kMinDuckGain = 0.01f;

class DuckGains {
 public:
  explicit DuckGains(core::Clock& clock) : clock_(clock) {}

  // Ducking thread: `gain` is about to be set on sink input `index`.
  void announce(std::uint32_t index, float gain);
  // Ducking thread: the server has applied the announced gain.
  void confirm(std::uint32_t index);
  // The stream is gone or restored by someone else: no compensation any more.
  void forget(std::uint32_t index);

  // Tap thread: the factor that undoes Omvi's gain on `index` (1 when none).
  float compensation(std::uint32_t index) const;

 private:
  struct Entry {
    float gain = 1.f;       // in force (confirmed)
    float previous = 1.f;   // before the latest change
    bool pending = false;   // announced, not yet confirmed
    std::optional<core::Clock::time_point> settled_at;  // confirmation + kDuckSettle
  };

  core::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace omvi::audio::tap
