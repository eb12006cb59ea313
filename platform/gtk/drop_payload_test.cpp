/*
 * Checks the payload builders by value, with no display or window needed.
 */
#include "platform/gtk/drop_payload.h"

#include <gtest/gtest.h>

namespace omvi::platform::gtk {
namespace {

TEST(DropPayloadTest, LocalFilesOnlyWithTheirPaths) {
  // The web URI between the two files is left out and the order is kept; %20 becomes a space and
  // %C3%A9 the two UTF-8 bytes of é.
  auto p = dropped_files_payload({"file:///tmp/a%20b.mp4", "https://example.com/x.mp4", "file:///home/u/%C3%A9t%C3%A9.wav"}, 10, 20);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["paths"], desktop::Json::array({"/tmp/a b.mp4", "/home/u/été.wav"}));
  EXPECT_EQ((*p)["position"], (desktop::Json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ((*p)["phase"], "drop");
  EXPECT_FALSE(dropped_files_payload({"https://example.com/"}, 0, 0));
  EXPECT_FALSE(dropped_files_payload({}, 0, 0));
}

TEST(DropPayloadTest, HoverPhases) {
  EXPECT_EQ(drag_hover_payload(true), (desktop::Json{{"phase", "enter"}}));
  EXPECT_EQ(drag_hover_payload(false), (desktop::Json{{"phase", "leave"}}));
}

}  // namespace
}  // namespace omvi::platform::gtk
