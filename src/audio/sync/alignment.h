// Alignment: the delay applied to one of the two capture streams so that the
// loudspeaker's echo in the microphone lines up with the reference.
//
//   None             both streams pass unchanged
//   DelaySpeaker(n)  the microphone hears the reference n samples late: the
//                    reference is delayed by n (a positive locked lag)
//   DelayMic(n)      the microphone carries the sound n samples early: the
//                    microphone is delayed by n (a negative locked lag)
//
// n is always > 0; a zero lag is None.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace omvi::audio::sync {

struct Alignment {
  enum class Kind : std::uint8_t { None, DelayMic, DelaySpeaker };

  Kind kind = Kind::None;
  std::size_t samples = 0;

  static Alignment none() { return {}; }
  static Alignment delay_mic(std::size_t n) { return n ? Alignment{Kind::DelayMic, n} : Alignment{}; }
  static Alignment delay_speaker(std::size_t n) { return n ? Alignment{Kind::DelaySpeaker, n} : Alignment{}; }

  // The alignment that follows a lag in samples (positive: the microphone lags the reference).
  static Alignment from_lag(std::int64_t lag) {
    if (lag > 0) return delay_speaker(static_cast<std::size_t>(lag));
    if (lag < 0) return delay_mic(static_cast<std::size_t>(-lag));
    return none();
  }

  // The delays of the two delay lines.
  std::size_t mic_delay_samples() const { return kind == Kind::DelayMic ? samples : 0; }
  std::size_t speaker_delay_samples() const { return kind == Kind::DelaySpeaker ? samples : 0; }

  bool operator==(const Alignment&) const = default;
};

// "none", "delay_mic(500)", "delay_speaker(3000)".
std::string to_string(const Alignment& alignment);

}  // namespace omvi::audio::sync
