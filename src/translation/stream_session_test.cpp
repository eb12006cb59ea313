#include "translation/stream_session.h"

#include <gtest/gtest.h>

#include <limits>

namespace omvi::translation {
namespace {

TEST(StreamSession, ConnectDeadlineIsTheSessionsLifeWithinFiveToTwoMinutes) {
  constexpr std::int64_t now = 1'800'000'000;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t expires_at;
    std::int64_t seconds;
  } cases[] = {
      {now + 3, 5}, {now + 5, 5}, {now + 6, 6}, {now + 60, 60}, {now + 120, 120}, {now + 600, 120},
      {now - 10, 5}, {0, 5},      {max, 120},   {min, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at - now);
    EXPECT_EQ(connect_deadline_seconds(c.expires_at, now), c.seconds);
  }
  EXPECT_EQ(connect_deadline_seconds(30, 0), 30) << "a clock before 1970 counts as 0";
}

TEST(StreamSession, EventTagsInTheirOrder) {
  EXPECT_EQ(StreamEvent(message::Ready{}).index(), 0u);
  EXPECT_EQ(StreamEvent(stream_event::FramesDropped{}).index(), 5u);
  EXPECT_EQ(StreamEvent(UnsentFrames{}).index(), 6u);
  EXPECT_EQ(StreamEvent(stream_event::Speech{}).index(), 7u);
  EXPECT_EQ(StreamEvent(message::Error{}).index(), 11u);
  EXPECT_EQ(StreamEvent(stream_event::Failed{}).index(), 14u);
  EXPECT_EQ(std::variant_size_v<StreamEvent>, 15u);
}

}  // namespace
}  // namespace omvi::translation
