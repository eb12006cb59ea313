// The passthrough source: the original sound of what is being translated,
// mixed under the translated voice on the output device. Its voices are turned
// down while the translated voice speaks, either by crossfading to an alternate
// stream of the same sound without its voices (frames matched by key), or,
// without one, by attenuating the sound itself.
//
// Installed by the owner of PlaybackShared; mixed on the device callback thread
// under the passthrough lock (see OutputMixer::mix_passthrough).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/common/spsc_ring.h"
#include "core/clock.h"

namespace omvi::audio::playback {

// One frame of the passthrough sound. Keys increase within a ring; equal keys in
// the primary and the alternate ring are the same instant.
struct PassthroughFrame {
  std::uint64_t key = 0;
  float left = 0.f;
  float right = 0.f;
};

using PassthroughRing = audio::common::SpscRing<PassthroughFrame>;

class PassthroughSource {
 public:
  // `alternate` may be null. Nothing plays until `prefill` frames are queued in
  // the primary ring (once; never again afterwards).
  PassthroughSource(std::shared_ptr<PassthroughRing> primary, std::shared_ptr<PassthroughRing> alternate,
                    std::size_t prefill, std::uint32_t source_rate_hz);

  struct Outcome {
    std::size_t frames_mixed = 0;
    bool alternate_in_use = false;  // a matched frame was crossfaded
  };

  // Device callback thread. Adds the source to `buffer` (interleaved, `channels`
  // per frame, clamped to -1..1), resampled linearly from the source rate to
  // `device_rate_hz`. The crossfade amount moves towards 1 - voice_level by at
  // most 1 / (ramp_ms * device_rate / 1000) per frame. `heard_at` is when the
  // first frame of the buffer will be heard.
  Outcome mix(std::span<float> buffer, std::uint32_t channels, std::uint32_t device_rate_hz, float voice_level,
              double ramp_ms, core::Clock::time_point heard_at);

  float mix_amount() const { return mix_; }
  bool started() const { return started_; }
  double phase() const { return phase_; }
  std::optional<core::Clock::time_point> played_until() const { return played_until_; }

 private:
  struct Pair {
    float left = 0.f;
    float right = 0.f;
  };
  enum class Match { no_frame_yet, unmatched, matched };

  // The alternate frame with `key` into `out`: older alternate frames are
  // dropped; an equal key is taken (and consumed when `consume`); a greater key
  // means none. (Out-parameters keep this per-frame path free of spills.)
  bool find_alternate(std::uint64_t key, bool consume, Pair& out);
  Pair blend(Pair primary, const Pair* alternate) const;

  std::shared_ptr<PassthroughRing> primary_;
  std::shared_ptr<PassthroughRing> alternate_;
  std::size_t prefill_;
  std::uint32_t source_rate_hz_;
  double phase_ = 0.0;
  Pair current_primary_;
  Pair current_alternate_;
  Match match_ = Match::no_frame_yet;
  bool started_ = false;
  float mix_ = 0.f;
  std::optional<core::Clock::time_point> played_until_;
};

}  // namespace omvi::audio::playback
