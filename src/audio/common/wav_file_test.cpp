#include "audio/common/wav_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cmath>

namespace omvi::audio::common {
namespace {

TEST(WavFile, RoundTripsBothFormats) {
  const std::vector<float> x = {0.f, 0.5f, -0.5f, 0.25f, -1.f, 0.999f};
  for (auto fmt : {WavSampleFormat::pcm16, WavSampleFormat::float32}) {
    auto bytes = encode_wav(x, 2, 44100, fmt);
    auto wav = parse_wav(bytes);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->sample_rate_hz, 44100);
    EXPECT_EQ(wav->num_channels, 2);
    ASSERT_EQ(wav->samples.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(wav->samples[i], x[i], 1.0 / 32768) << i;
    EXPECT_EQ(downmix_to_mono(*wav).size(), 3u);
  }
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(WavFile, RejectsMalformedInput) {
  auto bytes = encode_wav(std::vector<float>(10, 0.1f), 1, 16000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"not riff", std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end())},
      {"header only", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_wav(c.bytes)) << c.name;

  // A stereo file claiming a 536,870,912 Hz rate (found by fuzzing): refused
  // when read, so writing it back cannot overflow the header's byte rate.
  const auto huge_rate = from_hex(
      "524946462c00000057415645666d7420100000000100020000000020000000000400100064617461080000000000000000000000");
  EXPECT_FALSE(parse_wav(huge_rate));
  EXPECT_FALSE(write_wav(::testing::TempDir() + "omvi-huge-rate.wav", std::vector<float>(4), 2, 536'870'912));

  // A path that opens but cannot be read (a directory) is an error, not an exception.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "omvi-wav-dir.wav";
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(read_wav(dir));
  EXPECT_FALSE(read_wav(dir / "missing.wav"));
  std::filesystem::remove_all(dir);

  // A truncated data chunk keeps the whole frames it has.
  bytes.resize(bytes.size() - 5);
  auto short_wav = parse_wav(bytes);
  ASSERT_TRUE(short_wav);
  EXPECT_EQ(short_wav->samples.size(), 7u);
}

TEST(WavFile, PcmClampsAndZeroesNonFinite) {
  const std::vector<float> x = {2.f, -2.f, NAN};
  auto wav = parse_wav(encode_wav(x, 1, 8000));
  ASSERT_TRUE(wav);
  EXPECT_NEAR(wav->samples[0], 1.f, 1e-4);
  EXPECT_FLOAT_EQ(wav->samples[1], -1.f);
  EXPECT_FLOAT_EQ(wav->samples[2], 0.f);
}

}  // namespace
}  // namespace omvi::audio::common
