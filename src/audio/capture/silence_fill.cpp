/*
 * Works out how many samples are owed by a given moment and makes up the shortfall in zero frames,
 * through a callback or, as a coroutine, through a channel. Both forms fix the target before their
 * loop and advance `delivered` only after a frame is accepted, so calling again with the same
 * SilenceClock carries on where a stopped call left off.
 */
#include "audio/capture/silence_fill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace omvi::audio::capture {

std::uint64_t silence_target(const SilenceClock& clock, core::Clock::time_point now, std::uint32_t sample_rate) {
  if (now <= clock.started_at) return 0;
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock.started_at).count();
  // Whole seconds and the remainder are converted apart, so a long run's nanosecond count need not
  // fit a double's 53 bits.
  const double seconds = static_cast<double>(elapsed_ns / 1'000'000'000) +
                         static_cast<double>(elapsed_ns % 1'000'000'000) / 1e9;
  const double target = std::trunc(static_cast<double>(sample_rate) * seconds);
  if (!(target > 0.0)) return 0;
  // This is 2^64, the first double past the range; converting it or more to uint64 would be
  // undefined.
  if (target >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

FrameEvent silence_frame(std::size_t n) {
  auto zeros = std::make_shared<const std::vector<float>>(n, 0.0f);
  return FrameEvent{zeros, zeros, std::nullopt};
}

bool fill_silence_gap(SilenceClock& clock, std::uint32_t sample_rate, std::size_t chunk_size,
                      core::Clock::time_point now, const std::function<SendOutcome(CaptureEvent)>& send) {
  const std::uint64_t target = silence_target(clock, now, sample_rate);
  // A chunk of 0 would make n 0 and the loop endless.
  const std::uint64_t chunk = std::max<std::size_t>(chunk_size, 1);
  while (clock.delivered < target) {
    const std::uint64_t n = std::min(chunk, target - clock.delivered);
    if (send(silence_frame(static_cast<std::size_t>(n))) != SendOutcome::sent) return false;
    clock.delivered += n;
  }
  return true;
}

boost::asio::awaitable<bool> fill_silence_gap(SilenceClock& clock, std::uint32_t sample_rate, std::size_t chunk_size,
                                              core::Clock& time, core::Sender<CaptureEvent>& events,
                                              std::stop_token cancel) {
  // Time that passes while a send waits for room is not in this target; a later call makes it up.
  const std::uint64_t target = silence_target(clock, time.now(), sample_rate);
  const std::uint64_t chunk = std::max<std::size_t>(chunk_size, 1);
  while (clock.delivered < target) {
    const std::uint64_t n = std::min(chunk, target - clock.delivered);
    CaptureEvent frame = silence_frame(static_cast<std::size_t>(n));
    auto sent = co_await events.send(std::move(frame), cancel);
    if (!sent) co_return false;
    clock.delivered += n;
  }
  co_return true;
}

}  // namespace omvi::audio::capture
