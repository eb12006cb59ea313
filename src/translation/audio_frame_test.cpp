/*
 * Checks the frame format byte by byte, then the round trip, the refusal of malformed frames,
 * encoding into reused storage and renumbering. Frames come from the encoder and are damaged or
 * rewritten afterwards, so each refusal has a single cause.
 */
#include "translation/audio_frame.h"

#include "tests/support/allocation_counter.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace omvi::translation {
namespace {

// Reads the header independently of the code under test, so a mistake made by both encoder and
// decoder can't cancel out.
std::uint64_t u64_at(const FrameBytes& b, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[offset + i]) << (8 * i);
  return v;
}

TEST(AudioFrame, LayoutIsSequenceOffsetThenLittleEndianSamples) {
  std::vector<std::int16_t> samples(kFrameSamples);
  // Counts from -240 to 239, so the round trip covers both signs.
  std::iota(samples.begin(), samples.end(), -240);
  samples[0] = -2;  // 0xfffe
  samples[1] = 0x1234;
  auto first = encode_audio_frame(0, samples);
  ASSERT_EQ(first.size(), 976u);
  EXPECT_EQ(u64_at(first, 0), 0u);
  EXPECT_EQ(u64_at(first, 8), 0u);
  EXPECT_EQ(first[16], 0xfe);
  EXPECT_EQ(first[17], 0xff);
  EXPECT_EQ(first[18], 0x34);
  EXPECT_EQ(first[19], 0x12);

  auto third = encode_audio_frame(3, samples);
  EXPECT_EQ(u64_at(third, 0), 3u);
  // 3 x 480 samples come before this frame.
  EXPECT_EQ(u64_at(third, 8), 1440u);
  auto decoded = decode_audio_frame(third);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence, 3u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), decoded->samples.begin()));
}

TEST(AudioFrame, ShortInputIsPaddedAndLongInputCut) {
  std::vector<std::int16_t> hundred(100, 7);
  auto frame = decode_audio_frame(encode_audio_frame(1, hundred));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::count(frame->samples.begin(), frame->samples.begin() + 100, 7), 100);
  // The remaining 480 - 100 samples must be padding.
  EXPECT_EQ(std::count(frame->samples.begin() + 100, frame->samples.end(), 0), 380);

  std::vector<std::int16_t> long_input(600, 9);
  // Marks the last sample that fits; a cut at any other place would leave 9 at the end.
  long_input[479] = 1;
  auto cut = encode_audio_frame(2, long_input);
  EXPECT_EQ(cut.size(), 976u);
  EXPECT_EQ(decode_audio_frame(cut)->samples.back(), 1);
}

TEST(AudioFrame, InvalidFramesAreRefused) {
  auto good = encode_audio_frame(5, std::vector<std::int16_t>(480, 1));
  struct Case {
    const char* name;
    FrameBytes bytes;
  };
  FrameBytes short_frame(good.begin(), good.end() - 1);
  FrameBytes long_frame = good;
  long_frame.push_back(0);
  FrameBytes bad_offset = good;
  // Sequence 5 has offset 2400; flipping the lowest bit makes it 2401.
  bad_offset[8] ^= 1;
  // A sequence whose x 480 overflows 64 bits, with the wrapped product as offset.
  FrameBytes overflow = good;
  // The smallest sequence whose product wraps. The header then agrees with itself modulo 64 bits,
  // so only the range check can refuse it.
  std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 480 + 1;
  set_frame_sequence(overflow, huge);
  for (const auto& c : {Case{"975 bytes", short_frame}, Case{"977 bytes", long_frame}, Case{"offset", bad_offset},
                        Case{"overflow", overflow}, Case{"empty", {}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_audio_frame(c.bytes));
    EXPECT_FALSE(decode_audio_frame(c.bytes));
  }
  EXPECT_TRUE(is_audio_frame(good));
}

// The stream session encodes each frame into the bytes of the frame that
// leaves its replay ring: whatever those held, the result is the frame, and
// nothing is allocated.
TEST(AudioFrame, EncodingIntoReusedBytesGivesTheFrameWithoutAllocating) {
  std::vector<std::int16_t> samples(480);
  // The unsigned subtraction wraps for small i, but narrowing to 16 bits restores the intended
  // value: i = 0 gives -9000 and i = 479 gives 8723.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37 - 9000);
  const struct {
    const char* name;
    FrameBytes before;
  } cases[] = {
      {"an older frame", encode_audio_frame(7, std::vector<std::int16_t>(480, -5))},
      {"longer, not a frame", FrameBytes(2000, 0xab)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy allocates, so it is made before counting starts.
    FrameBytes bytes = c.before;
    omvi::testing::start_counting_allocations();
    encode_audio_frame_into(42, samples, bytes);
    EXPECT_EQ(omvi::testing::stop_counting_allocations(), 0u);
    // The reference frame allocates too, hence the comparison after counting has stopped.
    EXPECT_EQ(bytes, encode_audio_frame(42, samples));
  }
}

TEST(AudioFrame, RenumberingRewritesBothHeaderFields) {
  auto frame = encode_audio_frame(20, std::vector<std::int16_t>(480, 3));
  // The offset has to drop from 9600 to 0 along with the sequence, or the frame would no longer be
  // valid.
  set_frame_sequence(frame, 0);
  EXPECT_EQ(frame_sequence(frame), 0u);
  EXPECT_TRUE(is_audio_frame(frame));
  // The samples must come through untouched.
  EXPECT_EQ(frame_samples(frame), std::vector<std::int16_t>(480, 3));
}

}  // namespace
}  // namespace omvi::translation
