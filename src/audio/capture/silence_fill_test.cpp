/*
 * Drives the callback form with fixed time points, so nothing sleeps, and checks the frame sizes,
 * the delivered count and the rounding of the target. Recorder plays the consumer: it checks and
 * logs each frame it accepts and can refuse from a set count on.
 */
#include "audio/capture/silence_fill.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace omvi::audio::capture {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::vector<std::size_t> sizes;
  SendOutcome outcome_after_limit = SendOutcome::sent;
  std::size_t limit = SIZE_MAX;
  SendOutcome operator()(CaptureEvent e) {
    // Tested before anything is recorded: with a limit of 3 the fourth call is refused and sizes
    // keeps 3 entries.
    if (sizes.size() >= limit) return outcome_after_limit;
    auto& frame = std::get<FrameEvent>(e);
    EXPECT_EQ(frame.mic, frame.speaker) << "one shared zero block";
    EXPECT_FALSE(frame.mic_echo_cancelled);
    for (float v : *frame.mic) EXPECT_EQ(v, 0.0f);
    sizes.push_back(frame.mic->size());
    return SendOutcome::sent;
  }
};

TEST(SilenceFillTest, CatchesUpAtTheExactRate) {
  const core::Clock::time_point t0{std::chrono::hours(1)};
  SilenceClock clock{t0, 0};
  Recorder rec;
  // std::ref keeps the sizes in this rec; std::function would otherwise fill its own copy.
  EXPECT_TRUE(fill_silence_gap(clock, 24000, 480, t0 + 1s, std::ref(rec)));
  EXPECT_EQ(rec.sizes, std::vector<std::size_t>(50, 480));
  EXPECT_EQ(clock.delivered, 24000u);

  rec.sizes.clear();
  // 1.01 s owes 24240 samples and 24000 are already out, so one short frame of 240 follows.
  EXPECT_TRUE(fill_silence_gap(clock, 24000, 480, t0 + 1010ms, std::ref(rec)));
  EXPECT_EQ(rec.sizes, std::vector<std::size_t>{240});
  EXPECT_EQ(clock.delivered, 24240u);
}

TEST(SilenceFillTest, EdgeCases) {
  const core::Clock::time_point t0{std::chrono::hours(1)};
  Recorder rec;
  SilenceClock ahead{t0, 30000};
  EXPECT_TRUE(fill_silence_gap(ahead, 24000, 480, t0 + 1s, std::ref(rec)));
  EXPECT_TRUE(rec.sizes.empty()) << "a clock already past its target sends nothing";

  SilenceClock future{t0 + 5s, 0};
  EXPECT_TRUE(fill_silence_gap(future, 24000, 480, t0, std::ref(rec)));
  EXPECT_TRUE(rec.sizes.empty()) << "a start in the future owes nothing";

  for (auto stop : {SendOutcome::cancelled, SendOutcome::closed}) {
    SilenceClock clock{t0, 0};
    Recorder limited;
    limited.limit = 3;
    limited.outcome_after_limit = stop;
    EXPECT_FALSE(fill_silence_gap(clock, 24000, 480, t0 + 1s, std::ref(limited)));
    EXPECT_EQ(clock.delivered, 3u * 480u) << "only frames that went out count";
  }
  // Truncation toward zero: 0.99999 samples owed is nothing.
  SilenceClock tiny{t0, 0};
  // At 24 kHz, 41 µs gives 0.984 samples, cut to 0, and 42 µs gives 1.008, cut to 1.
  EXPECT_EQ(silence_target(tiny, t0 + 41us, 24000), 0u);
  EXPECT_EQ(silence_target(tiny, t0 + 42us, 24000), 1u);
}

}  // namespace
}  // namespace omvi::audio::capture
