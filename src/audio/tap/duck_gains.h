// The gains Omvi itself applied to other programs' streams (ducking), so that
// the system-audio tap can undo them: the server's per-stream monitors record
// after the stream's volume, and the tap should hear the program as it was.
//
// The ducking thread announces a change before it sets the volume and confirms
// once the server did it. The table keeps each change with its times, since
// the tap asks about audio by when the server delivered it, which may be well
// before the tap reads it (a tap thread that did not get to run). Audio
// delivered before the announcement is undone with the old gain, audio
// delivered from 100 ms after the confirmation with the new one. In between the
// factor is the smaller of the old and the new inverse gain: a change may dip
// what the tap hears for about that long, never boost it. The tap and the
// ducking share one server connection, which delivers a stream's audio and the
// answer to a volume change in order: what arrives after the confirmation
// (plus the settle time) was recorded after the change, however late the
// connection's thread ran.
//
// Any thread; a small mutex guards the table (neither side is real-time).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "core/clock.h"

namespace omvi::audio::tap {

inline constexpr auto kDuckSettle = std::chrono::milliseconds(100);
// Gains below this count as this (ducking never sets 0; a tiny gain must not
// blow the compensation up).
inline constexpr float kMinDuckGain = 0.01f;
// How long a change is kept after a later one has settled: the tap never asks
// about audio older than its ring (1 s).
inline constexpr auto kDuckHistory = std::chrono::seconds(10);

class DuckGains {
 public:
  using time_point = core::Clock::time_point;

  // `clock` must be the one the tap stamps its deliveries with.
  explicit DuckGains(core::Clock& clock) : clock_(clock) {}

  // Ducking thread: `gain` is about to be set on sink input `index`.
  void announce(std::uint32_t index, float gain);
  // Ducking thread: the server has applied the announced gain.
  void confirm(std::uint32_t index);
  // The stream is gone or restored by someone else: no compensation any more.
  void forget(std::uint32_t index);

  // Tap thread: the factor that undoes Omvi's gain on `index` for audio the
  // server delivered between `from` and `to` (on the clock given above): the
  // smallest that applies anywhere in that stretch; 1 when none.
  float compensation(std::uint32_t index, time_point from, time_point to) const;
  // Any thread: the factor for audio delivered now.
  float compensation(std::uint32_t index) const;

 private:
  struct Change {
    float before = 1.f;  // the gain announced before this one
    float gain = 1.f;
    time_point announced{};
    time_point settled = time_point::max();  // confirmation + kDuckSettle; max while unconfirmed
  };
  using History = std::deque<Change>;  // by announcement, oldest first

  static float at(const History& changes, time_point t);

  core::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, History> entries_;
};

}  // namespace omvi::audio::tap
