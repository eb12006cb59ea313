// The state the playback engine shares with the live session and the device
// callback. Every field but the passthrough source is an atomic read and
// written without a lock; the passthrough source has its own lock, which the
// device callback only ever tries once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/playback/passthrough_source.h"
#include "core/clock.h"

namespace omvi::audio::playback {

struct PlaybackShared {
  // `muted` and `voices_volume` (0-100) are cells owned by the session.
  PlaybackShared(core::Clock& clock, std::shared_ptr<std::atomic<bool>> muted,
                 std::shared_ptr<std::atomic<std::uint8_t>> voices_volume);

  // Milliseconds from `start` to `t` (0 before it). Any thread.
  std::uint64_t ms_since_start(core::Clock::time_point t) const;
  std::uint64_t ms_now() const { return ms_since_start(clock.now()); }

  // Installs (or replaces) the passthrough source; control thread. Blocks only
  // for the duration of one device block's passthrough mix.
  void install_passthrough(PassthroughSource source);
  void remove_passthrough();

  core::Clock& clock;
  const core::Clock::time_point start;

  // Audio messages sent but not yet taken in by the output thread.
  std::atomic<std::int64_t> in_flight{0};

  std::mutex passthrough_mutex;
  std::optional<PassthroughSource> passthrough;  // guarded by passthrough_mutex

  const std::shared_ptr<std::atomic<bool>> muted;
  const std::shared_ptr<std::atomic<std::uint8_t>> voices_volume;

  // The translated voice counts as speaking until this time (ms since start).
  std::atomic<std::uint64_t> speaking_until_ms{0};
  // The output counts as alive until this time (ms since start).
  std::atomic<std::uint64_t> alive_until_ms{0};
  // 1 + the time of the last block in which a voice sample exceeded 0.01; 0 = never.
  std::atomic<std::uint64_t> last_audible_ms{0};
  // Loudness of the last device block, 0..1 (-60 dBFS .. -10 dBFS).
  std::atomic<float> level{0.f};
  // Samples, in 24 kHz units, still to be heard.
  std::atomic<std::uint32_t> queued_24k{0};
  std::atomic<bool> passthrough_enabled{false};
  std::atomic<bool> no_output{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> alternate_in_use{false};
};

}  // namespace omvi::audio::playback
