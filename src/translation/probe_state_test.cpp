/*
 * Times are passed in as plain numbers, so the tests need no clock or waiting and can place a call
 * exactly on a limit or one millisecond past it. The helper plays one whole probe to fill the
 * window; the later tests make the calls singly to stop a probe halfway.
 */
#include "translation/probe_state.h"

#include <gtest/gtest.h>

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Runs one probe: start at `at`, sent at once, answered `rtt` later.
std::optional<ProbeVerdict> answered(ProbeState& p, std::chrono::nanoseconds at, std::chrono::nanoseconds rtt) {
  auto probe = p.start(at);
  EXPECT_TRUE(probe);
  EXPECT_TRUE(p.stamp_sent(probe->id, at));
  return p.on_pong(probe_payload(probe->id), at + rtt);
}

TEST(ProbeState, FirstProbeHasIdOneAndTheMinimumAllowance) {
  ProbeState p;
  auto first = p.start(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(first->allowance, 300ms);
  EXPECT_FALSE(p.start(2s)) << "one probe at a time";
}

TEST(ProbeState, AllowanceIsThreeTimesTheMedianOfOnTimeRoundTrips) {
  ProbeState fast;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answered(fast, i * 2s, 50ms), ProbeVerdict::on_time);
  EXPECT_EQ(fast.allowance(), 300ms) << "150 ms is below the minimum";

  ProbeState p;
  EXPECT_EQ(answered(p, 0s, 200ms), ProbeVerdict::on_time);
  EXPECT_EQ(p.allowance(), 600ms) << "one sample is enough";
  EXPECT_EQ(answered(p, 2s, 200ms), ProbeVerdict::on_time);
  EXPECT_EQ(answered(p, 4s, 400ms), ProbeVerdict::on_time);
  EXPECT_EQ(answered(p, 6s, 400ms), ProbeVerdict::on_time);
  // The middle pair is 200 and 400 ms, so the median is 300 ms and three times that is 900 ms.
  EXPECT_EQ(p.allowance(), 900ms);

  ProbeState window;
  // Round trips run from 10 to 120 ms, all within the minimum allowance, so all 12 enter and the
  // first three are pushed out.
  for (int i = 0; i < 12; ++i) answered(window, i * 2s, ms(10 * (i + 1)));
  EXPECT_EQ(window.window().size(), 9u);
  EXPECT_EQ(window.window().front(), 40ms) << "only the last 9 are kept";
}

TEST(ProbeState, LatePongLeavesTheWindowAlone) {
  ProbeState p;
  EXPECT_EQ(answered(p, 0s, 301ms), ProbeVerdict::late);
  EXPECT_TRUE(p.window().empty());
  // The allowance is still 300 ms because the late 301 ms was not recorded; as a sample it would
  // have raised it to 903 ms.
  EXPECT_EQ(answered(p, 2s, 300ms), ProbeVerdict::on_time) << "exactly the allowance is on time";
}

TEST(ProbeState, TimerDecidesUnansweredOrUnsent) {
  ProbeState p;
  auto probe = p.start(0ms);
  ASSERT_TRUE(p.stamp_sent(probe->id, 100ms));
  auto step = p.timer_step(probe->id, 100ms);
  EXPECT_FALSE(step.verdict);
  EXPECT_EQ(step.due, 400ms) << "one allowance after the send";
  EXPECT_EQ(p.timer_step(probe->id, 400ms).verdict, ProbeVerdict::unanswered);
  EXPECT_FALSE(p.on_pong(probe_payload(probe->id), 450ms)) << "a pong after the timer is ignored";

  auto second = p.start(2s);
  EXPECT_EQ(second->id, 2u);
  // Not stamped yet, so the allowance counts from the creation at 2 s.
  EXPECT_EQ(p.timer_step(second->id, 2s).due, 2300ms);
  EXPECT_FALSE(p.stamp_sent(second->id, 2301ms)) << "taken too late to count as sent";
  EXPECT_EQ(p.timer_step(second->id, 2300ms).verdict, ProbeVerdict::unsent);
}

TEST(ProbeState, UnstampedProbeIgnoresPongsAndWrongPongsLeaveItPending) {
  ProbeState p;
  auto probe = p.start(0ms);
  EXPECT_FALSE(p.on_pong(probe_payload(probe->id), 10ms)) << "not stamped: stays pending, ends as unsent";
  ASSERT_TRUE(p.stamp_sent(probe->id, 20ms));
  // Refused for its length, although its bytes would read as id 1.
  EXPECT_FALSE(p.on_pong(std::vector<std::uint8_t>{1, 0, 0, 0}, 30ms));
  EXPECT_FALSE(p.on_pong(probe_payload(7), 30ms));
  EXPECT_FALSE(p.stamp_sent(probe->id, 40ms)) << "stamped once";
  EXPECT_EQ(p.on_pong(probe_payload(probe->id), 50ms), ProbeVerdict::on_time);
  EXPECT_FALSE(p.timer_step(probe->id, 1s).verdict) << "a decided probe gives no second verdict";
  // Sent at 20 ms and answered at 50 ms: the round trip counts from the stamp, not from the start.
  EXPECT_EQ(p.window(), std::vector<std::chrono::nanoseconds>{30ms});
}

}  // namespace
}  // namespace omvi::translation
