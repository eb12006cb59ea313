// Reading and writing RIFF/WAVE files: the offline tools' input and output and
// the debug captures. Reads 8/16/24/32-bit PCM and 32/64-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE; writes 16-bit PCM or 32-bit float.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace omvi::audio::common {

struct WavData {
  int sample_rate_hz = 0;
  int num_channels = 0;
  std::vector<float> samples;  // interleaved, in [-1, 1]

  std::size_t num_frames() const { return num_channels > 0 ? samples.size() / num_channels : 0; }
};

enum class WavSampleFormat { pcm16, float32 };

Result<WavData, std::string> read_wav(const std::filesystem::path& path);
Result<WavData, std::string> parse_wav(std::span<const std::uint8_t> bytes);

// `interleaved` holds frames of `num_channels` samples. PCM output is clamped.
Result<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> interleaved,
                                    int num_channels, int sample_rate_hz,
                                    WavSampleFormat format = WavSampleFormat::pcm16);
std::vector<std::uint8_t> encode_wav(std::span<const float> interleaved, int num_channels, int sample_rate_hz,
                                     WavSampleFormat format = WavSampleFormat::pcm16);

// The mean of all channels.
std::vector<float> downmix_to_mono(const WavData& wav);

}  // namespace omvi::audio::common
