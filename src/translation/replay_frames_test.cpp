/*
 * A ring of known sequences is replayed with different last-sent values, to check which frames
 * come back and how many count as lost.
 */
#include "translation/replay_frames.h"

#include <gtest/gtest.h>

namespace omvi::translation {
namespace {

ReplayRing ring_of(std::uint64_t first, std::uint64_t end) {
  ReplayRing ring(end - first);
  for (auto s = first; s < end; ++s) {
    RingFrame f{s, {}};
    // Every sample carries the frame's sequence, so the first sample of a decoded frame tells
    // which one it is.
    encode_audio_frame_into(s, std::vector<std::int16_t>(480, static_cast<std::int16_t>(s)), f.bytes);
    ring.push(f);
  }
  return ring;
}

std::vector<std::int16_t> firsts(const UnsentFrames& u) {
  std::vector<std::int16_t> out;
  for (const auto& f : u.frames) {
    EXPECT_EQ(f.size(), 480u);
    out.push_back(f.front());
  }
  return out;
}

TEST(ReplayFrames, PicksWhatTheServiceMayNotHave) {
  auto ring = ring_of(10, 20);
  // The start is 15, one past the last sent, so the missing frames 5 to 9 do not count as lost.
  auto after_sent = replay_frames_from(ring, 5, 20, 14);
  EXPECT_EQ(firsts(after_sent), (std::vector<std::int16_t>{15, 16, 17, 18, 19}));
  EXPECT_EQ(after_sent.lost, 0u);
  EXPECT_TRUE(after_sent.last_sent_known);

  auto nothing_sent = replay_frames_from(ring, 5, 20, std::nullopt);
  EXPECT_EQ(nothing_sent.frames.size(), 10u);
  // Frames 5 to 9 are older than the ring's first, 10.
  EXPECT_EQ(nothing_sent.lost, 5u);
  EXPECT_FALSE(nothing_sent.last_sent_known);

  auto empty = replay_frames_from(ReplayRing(1), 5, 8, std::nullopt);
  EXPECT_TRUE(empty.frames.empty());
  EXPECT_EQ(empty.lost, 3u);

  auto saturated = replay_frames_from(ring, 0, 20, UINT64_MAX);
  EXPECT_TRUE(saturated.frames.empty()) << "start is capped at to_seq";
  EXPECT_EQ(saturated.lost, 0u);
}

}  // namespace
}  // namespace omvi::translation
