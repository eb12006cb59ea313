#include "audio/playback/passthrough_source.h"

#include <gtest/gtest.h>

namespace omvi::audio::playback {
namespace {

using Time = core::Clock::time_point;

TEST(PassthroughSource, WaitsForThePrefillOnce) {
  auto primary = std::make_shared<PassthroughRing>(1000);
  PassthroughSource source(primary, nullptr, 100, 48000);
  for (std::uint64_t k = 0; k < 60; ++k) primary->push({k, 0.5f, 0.5f});
  std::vector<float> buf(2 * 50, 0.f);
  EXPECT_EQ(source.mix(buf, 2, 48000, 1.f, 20, Time{}).frames_mixed, 0u);
  EXPECT_FALSE(source.started());
  for (std::uint64_t k = 60; k < 100; ++k) primary->push({k, 0.5f, 0.5f});
  EXPECT_EQ(source.mix(buf, 2, 48000, 1.f, 20, Time{}).frames_mixed, 50u);
  EXPECT_TRUE(source.started());
  // Once started, a short queue still plays.
  EXPECT_EQ(source.mix(buf, 2, 48000, 1.f, 20, Time{}).frames_mixed, 50u);
}

TEST(PassthroughSource, ResamplesLinearlyFrom48kTo44k1) {
  auto primary = std::make_shared<PassthroughRing>(50000);
  // A ramp: frame k carries k / 48000, so the output shows the source position.
  for (std::uint64_t k = 0; k < 48000; ++k) primary->push({k, static_cast<float>(k) / 48000.f, 0.f});
  PassthroughSource source(primary, nullptr, 0, 48000);
  std::vector<float> buf(2 * 44100, 0.f);
  EXPECT_EQ(source.mix(buf, 2, 44100, 1.f, 20, Time{}).frames_mixed, 44100u);
  for (std::size_t f = 0; f < 44000; f += 997) {
    const double position = f * 48000.0 / 44100.0;
    EXPECT_NEAR(buf[2 * f], position / 48000.0, 1e-5) << f;
  }
  // About 1.088 source frames per output frame.
  EXPECT_NEAR(48000.0 - static_cast<double>(primary->size()), 44100 * (48000.0 / 44100.0), 2.0);
}

TEST(PassthroughSource, MatchesAlternateFramesByKey) {
  auto primary = std::make_shared<PassthroughRing>(100);
  auto alternate = std::make_shared<PassthroughRing>(100);
  // Keys 0..9; the alternate lacks 3 and 4 and has stale keys before them.
  for (std::uint64_t k = 0; k < 10; ++k) primary->push({k, 1.f, 1.f});
  for (std::uint64_t k : {0, 1, 2, 5, 6, 7, 8, 9}) alternate->push({k, 0.f, 0.f});
  PassthroughSource source(primary, alternate, 0, 48000);
  // Full ducking, a ramp of one frame: matched frames are the alternate (0),
  // unmatched ones the primary (1).
  std::vector<float> buf(10, 0.f);
  const auto outcome = source.mix(buf, 1, 48000, 0.f, 1000.0 / 48000.0, Time{});
  EXPECT_EQ(outcome.frames_mixed, 10u);
  EXPECT_TRUE(outcome.alternate_in_use);
  const float expected[] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(buf[i], expected[i]) << i;
  EXPECT_TRUE(alternate->empty());
}

}  // namespace
}  // namespace omvi::audio::playback
