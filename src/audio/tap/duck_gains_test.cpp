#include "audio/tap/duck_gains.h"

#include <gtest/gtest.h>

namespace omvi::audio::tap {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Three changes of one stream on a manual clock: down to 0.5 at 0 ms
// (confirmed at 10), down to 0.05 at 1000 (confirmed at 1020), up to 0.5 at
// 2000 (confirmed at 2030). Each settles 100 ms after its confirmation.
class DuckGainsHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    change(0ms, 10ms, 0.5f);
    change(1000ms, 1020ms, 0.05f);
    change(2000ms, 2030ms, 0.5f);
    clock_.set(t(5000ms));
  }
  DuckGains::time_point t(ms at) const { return start_ + at; }
  void change(ms announced, ms confirmed, float gain) {
    clock_.set(t(announced));
    gains_.announce(7, gain);
    clock_.set(t(confirmed));
    gains_.confirm(7);
  }

  DuckGains::time_point start_ = core::ManualClock().now() + 1h;
  core::ManualClock clock_{start_ - 1s};
  DuckGains gains_{clock_};
};

TEST_F(DuckGainsHistory, AudioIsUndoneWithTheGainInForceWhenItWasDelivered) {
  struct Case {
    int from_ms, to_ms;
    float factor;
    const char* what;
  };
  const Case cases[] = {
      {-100, -50, 1.f, "before any change"},
      {50, 50, 1.f, "while the first change settles: the smaller inverse"},
      {500, 600, 2.f, "settled at 0.5"},
      {999, 1001, 2.f, "across the announcement of 0.05"},
      {1100, 1110, 2.f, "confirmed but not settled: no boost yet"},
      {1119, 1121, 2.f, "a stretch across the settling takes the smaller"},
      {1120, 1200, 20.f, "settled at 0.05"},
      {1500, 2010, 2.f, "across the change back up: the new inverse at once"},
      {2200, 2300, 2.f, "settled at 0.5 again"},
      {-10, 2300, 1.f, "all of it: the smallest factor anywhere"},
      {1200, 1120, 20.f, "ends given the wrong way round"},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(gains_.compensation(7, t(ms(c.from_ms)), t(ms(c.to_ms))), c.factor) << c.what;
}

TEST_F(DuckGainsHistory, AnUnknownOrForgottenStreamIsNotCompensated) {
  EXPECT_FLOAT_EQ(gains_.compensation(8, t(1500ms), t(1500ms)), 1.f);
  gains_.forget(7);
  EXPECT_FLOAT_EQ(gains_.compensation(7, t(1500ms), t(1500ms)), 1.f);
}

TEST(DuckGainsTest, TwoAnnouncementsBeforeAConfirmationAreBoundedByTheLouderOldGain) {
  core::ManualClock clock;
  DuckGains gains(clock);
  const auto t0 = clock.now();
  gains.announce(7, 0.5f);
  clock.advance(5ms);
  gains.announce(7, 0.1f);
  clock.advance(5ms);
  // Unconfirmed: settling for as long as it takes.
  EXPECT_FLOAT_EQ(gains.compensation(7, clock.now() + 1h, clock.now() + 1h), 1.f);
  gains.confirm(7);
  EXPECT_FLOAT_EQ(gains.compensation(7, clock.now(), clock.now()), 1.f);
  EXPECT_FLOAT_EQ(gains.compensation(7, t0 + 109ms, t0 + 109ms), 1.f);
  EXPECT_FLOAT_EQ(gains.compensation(7, t0 + 110ms, t0 + 110ms), 10.f);
}

TEST(DuckGainsTest, ATinyGainIsBoundedRatherThanBlownUp) {
  core::ManualClock clock;
  DuckGains gains(clock);
  gains.announce(1, 0.f);
  gains.confirm(1);
  clock.advance(1s);
  EXPECT_FLOAT_EQ(gains.compensation(1, clock.now(), clock.now()), 1.f / kMinDuckGain);
}

TEST(DuckGainsTest, ALongRunKeepsAnsweringForRecentAudio) {
  // Ducking on and off for an hour: old changes are let go, the recent ones
  // still answer.
  core::ManualClock clock;
  DuckGains gains(clock);
  for (int i = 0; i < 3600; ++i) {
    gains.announce(3, i % 2 == 0 ? 0.25f : 1.f);
    gains.confirm(3);
    clock.advance(1s);
  }
  // The last change (to 1.0) settled; the one before it (0.25) held a second earlier.
  EXPECT_FLOAT_EQ(gains.compensation(3, clock.now(), clock.now()), 1.f);
  EXPECT_FLOAT_EQ(gains.compensation(3, clock.now() - 1500ms, clock.now() - 1500ms), 4.f);
}

}  // namespace
}  // namespace omvi::audio::tap
