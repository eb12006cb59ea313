/*
 * Checks the delay line with inputs whose values reveal their position: counting ramps, a single
 * impulse and noise. Each test builds its own line, so no history passes between tests. Within a
 * test the calls on one line share its history, and their order decides the expected values.
 */
#include "audio/dsp/delay_line.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/support/test_signals.h"

namespace omvi::audio::dsp {
namespace {

// Counts up from 1 by default, so a real sample cannot be mistaken for the 0 of the initial
// silence.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> x(n);
  std::iota(x.begin(), x.end(), start);
  return x;
}

TEST(DelayLine, ShiftsByWholeSamplesWithSilenceUntilPrimed) {
  struct Case {
    const char* name;
    std::size_t max_delay;
    std::size_t delay;
    std::size_t expected_delay;
  };
  const Case cases[] = {
      {"zero delay passes input unchanged", 960, 0, 0},
      {"three samples", 960, 3, 3},
      {"one hundred samples", 960, 100, 100},
      {"exactly the maximum", 960, 960, 960},
      {"above the maximum is clamped", 960, 2000, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelayLine line(c.max_delay);
    // 3000 samples exceed the 961 that the longest delay needs before the line is primed.
    const std::vector<float> in = ramp(3000);
    const std::vector<float> out = line.process(in, c.delay);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(line.delay_samples(), c.expected_delay);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const float want = i < c.expected_delay ? 0.0f : in[i - c.expected_delay];
      ASSERT_EQ(out[i], want) << "at " << i;
    }
    EXPECT_LE(line.size(), c.max_delay + 1);
    EXPECT_TRUE(line.primed());
  }
}

TEST(DelayLine, ReportedDelayMatchesMeasuredImpulseDelay) {
  DelayLine line(14'400);
  std::vector<float> in(20'000, 0.0f);
  in[1234] = 1.0f;
  // Fed in 20 ms chunks, as the capture pipeline does.
  std::vector<float> out(in.size());
  // 20,000 is no multiple of 480: after 41 full chunks the last one holds 320 samples.
  for (std::size_t at = 0; at < in.size(); at += 480) {
    const std::size_t n = std::min<std::size_t>(480, in.size() - at);
    line.process(std::span(in).subspan(at, n), std::span(out).subspan(at, n), 3000);
  }
  // The impulse is the only nonzero sample, so the peak is its delayed position: 1234 + 3000 =
  // 4234.
  const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
  EXPECT_EQ(static_cast<std::size_t>(peak) - 1234, line.delay_samples());
  EXPECT_EQ(line.delay_samples(), 3000u);
}

TEST(DelayLine, DelayChangesTakeEffectAtOnceFromRealHistory) {
  DelayLine line(960);
  const std::vector<float> in = ramp(10);
  // Delay 3 on a fresh line: three zeros, then the input three samples late.
  EXPECT_EQ(line.process(std::span(in).first(5), 3), (std::vector<float>{0, 0, 0, 1, 2}));
  // Switching to 0: the next output is the next input.
  EXPECT_EQ(line.process(std::span(in).subspan(5, 2), 0), (std::vector<float>{6, 7}));
  // A larger delay reaches back into samples already seen, without zeros.
  EXPECT_EQ(line.process(std::span(in).subspan(7, 3), 5), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(line.delay_samples(), 5u);
}

TEST(DelayLine, ProcessesInPlaceAndResets) {
  DelayLine line(100);
  std::vector<float> buf = ramp(6);
  line.process(buf, buf, 2);
  EXPECT_EQ(buf, (std::vector<float>{0, 0, 1, 2, 3, 4}));

  line.reset();
  EXPECT_EQ(line.size(), 0u);
  EXPECT_FALSE(line.primed());
  // Left-over history would give 5, 6, 7 here; the two zeros show that reset() dropped it.
  EXPECT_EQ(line.process(ramp(3, 7.0f), 2), (std::vector<float>{0, 0, 7}));
}

TEST(DelayLine, HistoryNeverGrowsBeyondItsCapacity) {
  DelayLine line(960);
  const std::vector<float> noise = testing::gaussian_noise(5000, 1);
  line.process(noise, 2000);
  EXPECT_EQ(line.size(), 961u);
  // The largest delay still returns the sample max_delay places back.
  const std::vector<float> more = line.process(std::vector<float>{0.5f}, 960);
  // The 0.5 is sample 5000 of the stream, so 960 places back is sample 4040, the oldest one still
  // in the ring.
  EXPECT_EQ(more[0], noise[5000 - 960]);
}

}  // namespace
}  // namespace omvi::audio::dsp
