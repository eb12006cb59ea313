// The one audio format inside the program and on the wire to the translation
// service: 24 kHz mono, handed around in 20 ms chunks of 480 samples. Capture
// delivers it, the echo canceller and delay estimator work at it, the service
// frames carry it and the playback engine receives it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omvi::audio::common {

inline constexpr std::uint32_t kStreamSampleRateHz = 24'000;
inline constexpr std::size_t kChunkSamples = 480;
inline constexpr std::uint32_t kChunkMs = 20;

static_assert(kChunkSamples * 1000 == kChunkMs * kStreamSampleRateHz, "one chunk is 20 ms at the stream rate");

}  // namespace omvi::audio::common
