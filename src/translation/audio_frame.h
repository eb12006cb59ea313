// The binary audio frame of the translation stream, in both directions:
// 480 samples (20 ms) of 24 kHz mono signed 16-bit PCM behind a header.
//
//   offset 0   u64 LE  sequence
//   offset 8   u64 LE  sample offset, always sequence x 480
//   offset 16  480 x s16 LE samples
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/common/stream_format.h"

namespace omvi::translation {

inline constexpr int kStreamSampleRateHz = static_cast<int>(audio::common::kStreamSampleRateHz);
// One frame carries one chunk.
inline constexpr std::size_t kFrameSamples = audio::common::kChunkSamples;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFrameBytes = kFrameHeaderBytes + kFrameSamples * 2;
static_assert(kFrameBytes == 976);

using FrameBytes = std::vector<std::uint8_t>;

// One encoded frame held in place: the replay ring and the connection's
// outgoing queue keep frames in these, so that neither allocates per frame.
using EncodedFrame = std::array<std::uint8_t, kFrameBytes>;

// The samples of one frame, held in place: copying or queueing them never
// allocates.
using FrameSamples = std::array<std::int16_t, kFrameSamples>;

struct AudioFrame {
  std::uint64_t sequence = 0;
  FrameSamples samples{};
};

// Encodes `samples` as frame `sequence`: fewer than 480 samples are padded
// with zeros at the end, samples beyond 480 are dropped. Always 976 bytes.
// Any thread.
FrameBytes encode_audio_frame(std::uint64_t sequence, std::span<const std::int16_t> samples);

// The same into `out`, whose storage is reused: no allocation when it holds
// 976 bytes or more already (a frame taken back from a replay ring).
void encode_audio_frame_into(std::uint64_t sequence, std::span<const std::int16_t> samples, FrameBytes& out);
void encode_audio_frame_into(std::uint64_t sequence, std::span<const std::int16_t> samples, EncodedFrame& out);

// Rewrites both header fields of an encoded frame (renumbering). `frame`
// must hold at least the header.
void set_frame_sequence(std::span<std::uint8_t> frame, std::uint64_t sequence);

// True for exactly 976 bytes whose sample offset equals sequence x 480
// (computed without 64-bit overflow).
bool is_audio_frame(std::span<const std::uint8_t> bytes);

// The sequence field; `bytes` must hold at least 8 bytes.
std::uint64_t frame_sequence(std::span<const std::uint8_t> bytes);

// Decodes a valid frame; anything else gives nothing.
std::optional<AudioFrame> decode_audio_frame(std::span<const std::uint8_t> bytes);

// The samples after the 16-byte header (as many whole samples as there are).
std::vector<std::int16_t> frame_samples(std::span<const std::uint8_t> bytes);

}  // namespace omvi::translation
