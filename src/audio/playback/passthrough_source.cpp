/*
 * Mixes a queued stereo source into a device buffer, frame by frame, while converting its rate and
 * fading towards an alternate version. Each output frame first pops as many primary frames as the
 * phase demands and looks up the alternate frame with the same key. The pair is then blended,
 * interpolated towards the next queued frame and added to what the buffer already holds. Phase,
 * current frames and fade amount persist between calls, so consecutive buffers join without a
 * jump.
 */
#include "audio/playback/passthrough_source.h"

#include <algorithm>
#include <chrono>

namespace omvi::audio::playback {

PassthroughSource::PassthroughSource(std::shared_ptr<PassthroughRing> primary,
                                     std::shared_ptr<PassthroughRing> alternate, std::size_t prefill,
                                     std::uint32_t source_rate_hz)
    : primary_(std::move(primary)),
      alternate_(std::move(alternate)),
      prefill_(prefill),
      source_rate_hz_(source_rate_hz) {}

bool PassthroughSource::find_alternate(std::uint64_t key, bool consume, Pair& out) {
  // Returning false for a missing ring is enough, because blend then fades towards silence
  // instead.
  if (!alternate_) return false;
  while (const PassthroughFrame* a = alternate_->peek()) {
    if (a->key < key) {
      PassthroughFrame dropped;
      alternate_->pop(dropped);
      continue;
    }
    // The greater key stays queued, since a later primary frame may still match it.
    if (a->key > key) return false;
    out = {a->left, a->right};
    if (consume) {
      PassthroughFrame taken;
      alternate_->pop(taken);
    }
    return true;
  }
  return false;
}

PassthroughSource::Pair PassthroughSource::blend(Pair p, const Pair* a) const {
  // An alternate ring without this frame: the primary itself, unducked.
  if (alternate_ && !a) return p;
  // Without an alternate ring the target is silence: at mix_ 0.75 a sample of 0.8 becomes 0.2.
  const Pair target = a ? *a : Pair{};
  return {p.left + mix_ * (target.left - p.left), p.right + mix_ * (target.right - p.right)};
}

PassthroughSource::Outcome PassthroughSource::mix(std::span<float> buffer, std::uint32_t channels,
                                                  std::uint32_t device_rate_hz, float voice_level, double ramp_ms,
                                                  core::Clock::time_point heard_at) {
  Outcome outcome;
  if (device_rate_hz == 0) return outcome;
  const std::size_t stride = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = buffer.size() / stride;
  const float step = static_cast<float>(1.0 / (ramp_ms * device_rate_hz / 1000.0));
  const float target = 1.f - voice_level;
  // Source frames consumed per output frame, for example 48000 / 44100, about 1.088.
  const double advance = static_cast<double>(source_rate_hz_) / device_rate_hz;

  for (std::size_t f = 0; f < frames; ++f) {
    if (!started_) {
      if (primary_->size() < prefill_) break;
      started_ = true;
    }
    if (match_ == Match::no_frame_yet || phase_ >= 1.0) {
      bool have_frame = true;
      do {
        PassthroughFrame p;
        // On an underrun phase_ stays at 1 or more, so the next call resumes by popping the frame
        // still owed.
        if (!primary_->pop(p)) {
          have_frame = false;
          break;
        }
        current_primary_ = {p.left, p.right};
        match_ = find_alternate(p.key, true, current_alternate_) ? Match::matched : Match::unmatched;
        phase_ = std::max(phase_ - 1.0, 0.0);
      } while (phase_ >= 1.0);
      if (!have_frame) break;
    }

    Pair frame;
    if (alternate_ && match_ == Match::unmatched) {
      // Restarting at 0 makes the next matched frame fade in from the pure primary.
      mix_ = 0.f;
      frame = current_primary_;
    } else {
      mix_ = mix_ < target ? std::min(mix_ + step, target) : std::max(mix_ - step, target);
      frame = blend(current_primary_, match_ == Match::matched ? &current_alternate_ : nullptr);
    }
    if (phase_ > 0.0) {
      // With nothing queued behind it, the current frame is used without interpolation.
      if (const PassthroughFrame* next = primary_->peek()) {
        // Look at the next frame's alternate without taking it: it is taken
        // when that frame becomes current.
        Pair next_alternate;
        const bool matched = find_alternate(next->key, false, next_alternate);
        const Pair n = blend({next->left, next->right}, matched ? &next_alternate : nullptr);
        const auto ph = static_cast<float>(phase_);
        frame.left += ph * (n.left - frame.left);
        frame.right += ph * (n.right - frame.right);
      }
    }
    phase_ += advance;

    float* out = buffer.data() + f * stride;
    if (stride == 1) {
      // Mono output takes the average of both sides; with more than two channels only the first
      // two receive sound.
      out[0] = std::clamp(out[0] + (frame.left + frame.right) / 2.f, -1.f, 1.f);
    } else {
      out[0] = std::clamp(out[0] + frame.left, -1.f, 1.f);
      out[1] = std::clamp(out[1] + frame.right, -1.f, 1.f);
    }
    outcome.alternate_in_use |= match_ == Match::matched && mix_ > 0.f;
    ++outcome.frames_mixed;
  }

  if (outcome.frames_mixed > 0) {
    const auto end = heard_at + std::chrono::duration_cast<core::Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(outcome.frames_mixed) / device_rate_hz));
    // Taking the maximum keeps the reported end from moving backwards when a later call has an
    // earlier heard_at.
    played_until_ = played_until_ ? std::max(*played_until_, end) : end;
  }
  return outcome;
}

}  // namespace omvi::audio::playback
