// Notifications over libnotify, against a recording stand-in of the
// notification server on the test session bus.
#include <gtest/gtest.h>

#include "platform/gtk/libnotify_notifier.h"
#include "tests/integration/desktop/recording_notification_server.h"

namespace omvi::testing {
namespace {

TEST(NotifierTest, WithoutAServerItIsAnErrorAndWithOneTheNoteArrives) {
  auto notifier = platform::gtk::make_libnotify_notifier("Omvi");
  auto none = notifier->notify("Omvi", "no server yet");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no notification server"), std::string::npos) << none.error();

  RecordingNotificationServer server;
  ASSERT_TRUE(server.owned());
  auto sent = notifier->notify("Translation stopped", "The call ended.");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(server.notes().size(), 1u) << "Notify answers only once the server has recorded it";
  EXPECT_EQ(server.notes()[0].app, "Omvi");
  EXPECT_EQ(server.notes()[0].summary, "Translation stopped");
  EXPECT_EQ(server.notes()[0].body, "The call ended.");
}

}  // namespace
}  // namespace omvi::testing
