/*
 * Fixes the zero of the playback time at construction, turns time points into whole milliseconds
 * after it, and swaps the passthrough source in and out under its mutex.
 */
#include "audio/playback/playback_shared.h"

#include <chrono>

namespace omvi::audio::playback {

PlaybackShared::PlaybackShared(core::Clock& clock_, std::shared_ptr<std::atomic<bool>> muted_,
                               std::shared_ptr<std::atomic<std::uint8_t>> voices_volume_)
    : clock(clock_), start(clock_.now()), muted(std::move(muted_)), voices_volume(std::move(voices_volume_)) {}

std::uint64_t PlaybackShared::ms_since_start(core::Clock::time_point t) const {
  // Earlier times give 0, because a negative difference would wrap to a huge value in the unsigned
  // result.
  if (t <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

void PlaybackShared::install_passthrough(PassthroughSource source) {
  std::lock_guard lock(passthrough_mutex);
  passthrough.emplace(std::move(source));
}

void PlaybackShared::remove_passthrough() {
  std::lock_guard lock(passthrough_mutex);
  passthrough.reset();
}

}  // namespace omvi::audio::playback
