#include "audio/tap/duck_gains.h"

#include <gtest/gtest.h>

namespace omvi::audio::tap {
namespace {

using namespace std::chrono_literals;

TEST(DuckGainsTest, UndoesTheConfirmedGainAndNeverBoostsWhileAChangeSettles) {
  core::ManualClock clock;
  DuckGains gains(clock);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);

  // Ducking to 0.25: until the server confirmed and 100 ms passed, the smaller
  // inverse (of 1.0) holds.
  gains.announce(7, 0.25f);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);
  gains.confirm(7);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);
  clock.advance(99ms);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);
  clock.advance(1ms);
  EXPECT_FLOAT_EQ(gains.compensation(7), 4.f);

  // Back up to 1.0: the new inverse (1) is the smaller one at once.
  gains.announce(7, 1.f);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);
  gains.confirm(7);
  clock.advance(200ms);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);

  // Two announcements before a confirmation: the louder old gain still bounds it.
  gains.announce(7, 0.5f);
  gains.announce(7, 0.1f);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);
  gains.confirm(7);
  clock.advance(100ms);
  EXPECT_FLOAT_EQ(gains.compensation(7), 10.f);

  // Other streams are untouched; a forgotten one is no longer compensated.
  EXPECT_FLOAT_EQ(gains.compensation(8), 1.f);
  gains.forget(7);
  EXPECT_FLOAT_EQ(gains.compensation(7), 1.f);
}

TEST(DuckGainsTest, ATinyGainIsBoundedRatherThanBlownUp) {
  core::ManualClock clock;
  DuckGains gains(clock);
  gains.announce(1, 0.f);
  gains.confirm(1);
  clock.advance(1s);
  EXPECT_FLOAT_EQ(gains.compensation(1), 1.f / kMinDuckGain);
}

}  // namespace
}  // namespace omvi::audio::tap
