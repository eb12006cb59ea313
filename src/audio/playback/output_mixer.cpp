/*
 * Renders one device block at a time: voice samples are popped from the ring, measured and spread
 * over the channels, then the passthrough is added on top. The 16-bit entry renders pieces into a
 * float scratch through the float entry and converts them, so both formats share one path.
 * Envelope and hold carry over between blocks in the voice state, while the results go out as
 * relaxed atomics in PlaybackShared. The voice timestamps are stored before the passthrough is
 * mixed, because the ducking decision reads them back.
 */
#include "audio/playback/output_mixer.h"

#include <algorithm>
#include <cmath>

#include "audio/common/level_scale.h"

namespace omvi::audio::playback {

// At 48 kHz the decay is exp(-1/2400) per sample, so a peak falls to about 37 % in 50 ms, and the
// hold is 14400 frames. Both factors of the scratch size are at least 1, which keeps the piece of
// the 16-bit loop above zero; with a piece of zero that loop would not advance.
OutputMixer::OutputMixer(PlaybackShared& shared, std::shared_ptr<VoiceRing> ring, std::uint32_t channels,
                         std::uint32_t sample_rate_hz, std::size_t max_block_frames)
    : shared_(shared),
      channels_(channels),
      sample_rate_hz_(sample_rate_hz),
      decay_(static_cast<float>(std::exp(-1.0 / (kPeakDecaySeconds * sample_rate_hz)))),
      hold_frames_(static_cast<std::uint32_t>(kSpeakingHoldSeconds * sample_rate_hz)),
      scratch_(std::max<std::size_t>(max_block_frames, 1) * std::max<std::uint32_t>(channels, 1)) {
  state_.ring = std::move(ring);
}

void OutputMixer::mix(std::span<float> buffer, core::Clock::duration delay) {
  const auto now = shared_.clock.now();
  const auto heard_at = now + std::min<core::Clock::duration>(std::max<core::Clock::duration>(delay, {}), kMaxDeviceDelay);
  const bool stream_enabled = enabled();

  // Once taken, the lock is held until the call returns, so a flush or device change waits for the
  // block in progress.
  std::unique_lock lock(state_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !state_.ring) {
    std::fill(buffer.begin(), buffer.end(), 0.f);
    if (stream_enabled) {
      mix_passthrough(shared_, buffer, stream_enabled, channels_, sample_rate_hz_, heard_at);
      // The stream still counts as alive without its voice; speaking, audible and level keep their
      // last values.
      shared_.alive_until_ms.store(shared_.ms_since_start(now) + kAliveAheadMs, std::memory_order_relaxed);
    }
    return;
  }
  if (!stream_enabled) {
    std::fill(buffer.begin(), buffer.end(), 0.f);
    return;
  }

  const std::size_t stride = std::max<std::uint32_t>(channels_, 1);
  const std::size_t frames = buffer.size() / stride;
  const bool muted = shared_.muted->load(std::memory_order_relaxed);
  VoiceRing& ring = *state_.ring;
  // Dropping the queued voice keeps old speech from playing after an unmute, and clearing the
  // follower ends "speaking" at once.
  if (muted) {
    ring.discard_all();
    state_.envelope = 0.f;
    state_.hold = 0;
  }

  float envelope = state_.envelope;
  std::uint32_t hold = state_.hold;
  bool audible = false;
  double sum = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    float x = 0.f;
    if (!muted) ring.pop(x);
    // The follower sees the unclamped sample, while the level sum below uses the clamped one that
    // is played.
    envelope = std::max(envelope * decay_, std::abs(x));
    if (envelope > kAudibleThreshold) {
      hold = hold_frames_;
    } else if (hold > 0) {
      --hold;
    }
    const float y = std::clamp(x, -1.f, 1.f);
    float* out = buffer.data() + f * stride;
    out[0] = y;
    if (stride >= 2) out[1] = y;
    for (std::size_t c = 2; c < stride; ++c) out[c] = 0.f;
    audible |= std::abs(x) > kAudibleThreshold;
    sum += static_cast<double>(y) * y;
  }
  // Samples past the last whole frame.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(frames * stride), buffer.end(), 0.f);
  state_.envelope = envelope;
  state_.hold = hold;

  const std::uint64_t t = shared_.ms_since_start(now);
  shared_.alive_until_ms.store(t + kAliveAheadMs, std::memory_order_relaxed);
  shared_.speaking_until_ms.store(!muted && hold > 0 ? t + kAliveAheadMs : 0, std::memory_order_relaxed);
  // Stored one too high so that 0 can mean "never audible", even for a voice heard at 0 ms.
  if (audible) shared_.last_audible_ms.store(t + 1, std::memory_order_relaxed);

  mix_passthrough(shared_, buffer, stream_enabled, channels_, sample_rate_hz_, heard_at);

  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(frames, 1)));
  shared_.level.store(common::level_of_rms(rms), std::memory_order_relaxed);
}

void OutputMixer::mix(std::span<std::int16_t> buffer, core::Clock::duration delay) {
  const std::size_t stride = std::max<std::uint32_t>(channels_, 1);
  const std::size_t piece = scratch_.size() / stride * stride;
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(piece, buffer.size() - done);
    const std::span<float> scratch(scratch_.data(), n);
    // Later pieces are heard later: with 1024 frames already done at 48 kHz, the next piece starts
    // 21.3 ms after the first.
    const auto offset = std::chrono::duration_cast<core::Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(done / stride) / sample_rate_hz_));
    mix(scratch, delay + offset);
    for (std::size_t i = 0; i < n; ++i) {
      // Voice plus passthrough can exceed full scale, and casting an out-of-range float is
      // undefined, so the clamp comes before the cast.
      buffer[done + i] = static_cast<std::int16_t>(std::clamp(scratch[i] * 32767.f, -32768.f, 32767.f));
    }
    done += n;
  } while (done < buffer.size());
}

void OutputMixer::mix_passthrough(PlaybackShared& shared, std::span<float> buffer, bool stream_enabled,
                                  std::uint32_t channels, std::uint32_t device_rate_hz,
                                  core::Clock::time_point heard_at) {
  if (!shared.passthrough_enabled.load(std::memory_order_relaxed) || !stream_enabled) return;
  std::unique_lock lock(shared.passthrough_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !shared.passthrough) return;

  // Turn the voices down while the translated voice was audible within the last 4 s.
  float voice_level = 1.f;
  double ramp_ms = kDuckRampMs;
  const std::uint8_t volume = shared.voices_volume->load(std::memory_order_relaxed);
  const std::uint64_t t = shared.ms_now();
  const std::uint64_t last_audible = shared.last_audible_ms.load(std::memory_order_relaxed);
  if (volume < 100 && !shared.muted->load(std::memory_order_relaxed) &&
      !shared.stop.load(std::memory_order_relaxed) && t < shared.alive_until_ms.load(std::memory_order_relaxed) &&
      last_audible != 0) {
    // The stored time is one too high, hence the - 1; the min keeps the unsigned difference from
    // wrapping. With 1001 stored, t = 4999 gives 3999 and still ducks, while t = 5000 gives 4000
    // and starts the restore.
    if (t - std::min(t, last_audible - 1) <= kDuckWindowMs) {
      voice_level = static_cast<float>(std::min<std::uint8_t>(volume, 100)) / 100.f;
    } else {
      ramp_ms = kRestoreRampMs;
    }
  }

  const auto outcome = shared.passthrough->mix(buffer, channels, device_rate_hz, voice_level, ramp_ms, heard_at);
  shared.alternate_in_use.store(outcome.alternate_in_use, std::memory_order_relaxed);
}

}  // namespace omvi::audio::playback
