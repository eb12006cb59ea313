/*
 * Checks two parts of the stream session that need no connection: the clamped connect deadline and
 * the order of the event variant.
 */
#include "translation/stream_session.h"

#include <gtest/gtest.h>

#include <limits>

namespace omvi::translation {
namespace {

// The rows stand on both sides of each bound, so 5 s left gives 5, 6 gives 6 and 600 gives 120.
// Those with the extreme 64-bit values would overflow a plain signed subtraction.
TEST(StreamSession, ConnectDeadlineIsTheSessionsLifeWithinFiveToTwoMinutes) {
  constexpr std::int64_t now = 1'800'000'000;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t expires_at;
    std::int64_t now_unix;
    std::int64_t seconds;
  } cases[] = {
      {"3 s left", now + 3, now, 5},     {"5 s left", now + 5, now, 5},
      {"6 s left", now + 6, now, 6},     {"a minute left", now + 60, now, 60},
      {"2 min left", now + 120, now, 120}, {"10 min left", now + 600, now, 120},
      {"expired", now - 10, now, 5},     {"zero", 0, now, 5},
      {"latest expiry", max, now, 120},  {"earliest expiry", min, now, 5},
      {"latest expiry, earliest clock", max, min, 120}, {"earliest expiry, latest clock", min, max, 5},
      {"clock at the end", max, max, 5}, {"near the end", max, max - 7, 7},
      {"a clock before 1970, read as 0", 30, 0, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_deadline_seconds(c.expires_at, c.now_unix), c.seconds);
  }
}

// The positions are checked as numbers, so inserting or moving an alternative fails here even
// though the rest would still compile.
TEST(StreamSession, EventTagsInTheirOrder) {
  EXPECT_EQ(StreamEvent(message::Ready{}).index(), 0u);
  EXPECT_EQ(StreamEvent(stream_event::FramesDropped{}).index(), 5u);
  EXPECT_EQ(StreamEvent(UnsentFrames{}).index(), 6u);
  EXPECT_EQ(StreamEvent(stream_event::Speech{}).index(), 7u);
  EXPECT_EQ(StreamEvent(message::Error{}).index(), 11u);
  EXPECT_EQ(StreamEvent(stream_event::Failed{}).index(), 14u);
  // The count catches an alternative added at the end, which shifts no index.
  EXPECT_EQ(std::variant_size_v<StreamEvent>, 15u);
}

}  // namespace
}  // namespace omvi::translation
