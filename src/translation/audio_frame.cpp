/*
 * Converts between 16-bit samples and the fixed-size binary frame. The encoders share encode_into,
 * which writes the header through set_frame_sequence, the same function that renumbers finished
 * frames, so both header fields stay in step. Decoding goes through is_audio_frame first, whereas
 * frame_samples and frame_sequence read without validating the header.
 */
#include "translation/audio_frame.h"

#include <algorithm>
#include <limits>

namespace omvi::translation {
namespace {

// Shifts instead of copying memory, so the stored order is little-endian on any host.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

FrameBytes encode_audio_frame(std::uint64_t sequence, std::span<const std::int16_t> samples) {
  FrameBytes out;
  encode_audio_frame_into(sequence, samples, out);
  return out;
}

namespace {

// `out` holds kFrameBytes bytes.
void encode_into(std::uint64_t sequence, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  // Clearing first provides the zero padding for short input and wipes whatever a reused buffer
  // held.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  set_frame_sequence(out, sequence);
  std::size_t n = std::min(samples.size(), kFrameSamples);
  for (std::size_t i = 0; i < n; ++i) {
    // Splitting the unsigned pattern keeps negative samples exact: -2 becomes 0xfffe and is stored
    // as fe, ff.
    auto u = static_cast<std::uint16_t>(samples[i]);
    out[kFrameHeaderBytes + 2 * i] = static_cast<std::uint8_t>(u & 0xff);
    out[kFrameHeaderBytes + 2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
}

}  // namespace

void encode_audio_frame_into(std::uint64_t sequence, std::span<const std::int16_t> samples, FrameBytes& out) {
  // Cuts a longer buffer or grows a shorter one to the exact size encode_into relies on.
  out.resize(kFrameBytes);
  encode_into(sequence, samples, out);
}

void encode_audio_frame_into(std::uint64_t sequence, std::span<const std::int16_t> samples, EncodedFrame& out) {
  encode_into(sequence, samples, out);
}

void set_frame_sequence(std::span<std::uint8_t> frame, std::uint64_t sequence) {
  put_u64(frame.data(), sequence);
  // Wraps only for sequences no session reaches; is_audio_frame rejects such frames.
  put_u64(frame.data() + 8, sequence * kFrameSamples);
}

std::uint64_t frame_sequence(std::span<const std::uint8_t> bytes) { return get_u64(bytes.data()); }

bool is_audio_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kFrameBytes) return false;
  std::uint64_t sequence = get_u64(bytes.data());
  std::uint64_t offset = get_u64(bytes.data() + 8);
  // Has to precede the multiplication: a larger sequence would wrap, and set_frame_sequence writes
  // the same wrapped product, so the comparison below would accept it.
  if (sequence > std::numeric_limits<std::uint64_t>::max() / kFrameSamples) return false;
  return offset == sequence * kFrameSamples;
}

std::optional<AudioFrame> decode_audio_frame(std::span<const std::uint8_t> bytes) {
  if (!is_audio_frame(bytes)) return std::nullopt;
  AudioFrame frame;
  frame.sequence = get_u64(bytes.data());
  // The size was checked above, so both bytes of each sample exist.
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    auto lo = bytes[kFrameHeaderBytes + 2 * i];
    auto hi = bytes[kFrameHeaderBytes + 2 * i + 1];
    frame.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return frame;
}

std::vector<std::int16_t> frame_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  // Also keeps the unsigned subtraction below from wrapping on short input.
  if (bytes.size() <= kFrameHeaderBytes) return out;
  // A trailing odd byte is dropped: 21 bytes leave 5 after the header, which gives 2 samples.
  std::size_t n = (bytes.size() - kFrameHeaderBytes) / 2;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto lo = bytes[kFrameHeaderBytes + 2 * i];
    auto hi = bytes[kFrameHeaderBytes + 2 * i + 1];
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

}  // namespace omvi::translation
