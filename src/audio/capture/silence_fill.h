// Keeps the capture's output clock running while no source delivers: frames of
// zeros until the samples sent since the clock started equal
// sample rate × elapsed time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/capture_records.h"
#include "core/channel.h"
#include "core/clock.h"

namespace omvi::audio::capture {

struct SilenceClock {
  core::Clock::time_point started_at;
  std::uint64_t delivered = 0;
};

// ⌊rate × seconds since started_at⌋, 0 when started_at lies ahead, saturated.
std::uint64_t silence_target(const SilenceClock& clock, core::Clock::time_point now, std::uint32_t sample_rate);

// A frame of `n` zeros: mic and speaker share one zero block; no echo-cancelled block.
FrameEvent silence_frame(std::size_t n);

enum class SendOutcome { sent, cancelled, closed };

// Sends the frames that bring `clock` up to the target computed once from
// `now`; each frame is at most `chunk_size` long. `send` waits for room and
// reports whether the frame went out, the capture was cancelled or the
// consumer is gone. Returns true when caught up, false when stopped.
bool fill_silence_gap(SilenceClock& clock, std::uint32_t sample_rate, std::size_t chunk_size,
                      core::Clock::time_point now, const std::function<SendOutcome(CaptureEvent)>& send);

// The same on the capture's event channel: the target is computed once from
// `clock`'s now; each send waits for room under `cancel`. Cancelled while the
// channel is full, or the consumer gone, it returns false, and `delivered`
// counts only the frames that went out. Runtime thread.
boost::asio::awaitable<bool> fill_silence_gap(SilenceClock& clock, std::uint32_t sample_rate, std::size_t chunk_size,
                                              core::Clock& time, core::Sender<CaptureEvent>& events,
                                              std::stop_token cancel);

}  // namespace omvi::audio::capture
