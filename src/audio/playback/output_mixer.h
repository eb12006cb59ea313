// The device side of the playback engine: fills each output block from the
// voice ring, measures it (speaking, audible, level) for the rest of the
// program, and mixes the passthrough source under it.
//
// Real-time: the mix calls never allocate and never wait. The voice state lock
// is tried once per block (the output thread holds it only briefly, during a
// flush or a device change); when it is busy, or the ring's read side has been
// taken away, the block is silence plus the passthrough.
//
// Measurements: a 50 ms peak follower with a 0.3 s hold after it falls below
// 0.01 decides "speaking" (PlaybackShared::speaking_until_ms runs 150 ms ahead of
// the clock while it holds); a sample above 0.01 is "audible"; the level maps
// -60 dBFS RMS to 0 and -10 dBFS to 1.
//
// While the voice was audible within the last 4 s and voices_volume < 100, the
// passthrough is turned down to voices_volume % with 20 ms ramps; it comes back
// with a 60 ms ramp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/common/spsc_ring.h"
#include "audio/playback/playback_shared.h"
#include "core/clock.h"

namespace omvi::audio::playback {

using VoiceRing = audio::common::SpscRing<float>;

inline constexpr auto kMaxDeviceDelay = std::chrono::milliseconds(500);
inline constexpr std::uint64_t kAliveAheadMs = 150;
inline constexpr float kAudibleThreshold = 0.01f;
inline constexpr double kPeakDecaySeconds = 0.05;
inline constexpr double kSpeakingHoldSeconds = 0.3;
inline constexpr std::uint64_t kDuckWindowMs = 3999;
inline constexpr double kDuckRampMs = 20.0;
inline constexpr double kRestoreRampMs = 60.0;
inline constexpr std::size_t kDefaultMaxBlockFrames = 8192;

// The voice side of one output stream, guarded by OutputMixer's state lock.
struct VoiceState {
  std::shared_ptr<VoiceRing> ring;  // read side; null once taken away
  float envelope = 0.f;             // peak follower
  std::uint32_t hold = 0;           // frames the speaking hold still runs
};

class OutputMixer {
 public:
  // `max_block_frames` sizes the scratch of the 16-bit path; larger blocks are
  // mixed in pieces.
  OutputMixer(PlaybackShared& shared, std::shared_ptr<VoiceRing> ring, std::uint32_t channels,
               std::uint32_t sample_rate_hz, std::size_t max_block_frames = kDefaultMaxBlockFrames);

  // Audio thread. `buffer` is interleaved with `channels()` samples per frame;
  // `delay` is how long until its first frame is heard.
  void mix(std::span<float> buffer, core::Clock::duration delay);
  void mix(std::span<std::int16_t> buffer, core::Clock::duration delay);

  // Any thread. Until enabled every block is silence (and no passthrough).
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Output thread: the voice state under its lock (flushes, device changes).
  std::unique_lock<std::mutex> lock_state() { return std::unique_lock(state_mutex_); }
  VoiceState& state() { return state_; }

  std::uint32_t channels() const { return channels_; }
  std::uint32_t sample_rate_hz() const { return sample_rate_hz_; }

  // Audio thread. Adds the passthrough source (if installed and enabled) to
  // `buffer`, with its voices turned down while the translated voice speaks.
  static void mix_passthrough(PlaybackShared& shared, std::span<float> buffer, bool stream_enabled,
                              std::uint32_t channels, std::uint32_t device_rate_hz, core::Clock::time_point heard_at);

 private:
  PlaybackShared& shared_;
  const std::uint32_t channels_;
  const std::uint32_t sample_rate_hz_;
  const float decay_;
  const std::uint32_t hold_frames_;
  std::atomic<bool> enabled_{false};
  std::mutex state_mutex_;
  VoiceState state_;
  std::vector<float> scratch_;  // audio thread only
};

}  // namespace omvi::audio::playback
