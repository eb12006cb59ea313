// Notifications over libnotify, against a recording stand-in of the
// notification server on the test session bus: the notifier itself, and the
// pages' web Notification in real WebKit windows.
#include <gtest/gtest.h>

#include <optional>

#include "platform/gtk/libnotify_notifier.h"
#include "shell/app_context.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/integration/desktop/recording_notification_server.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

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

// The pages' web Notification goes to the desktop notifier, as far as the
// program's capability lets each window: "main" is covered, a window named
// outside it is not.
TEST(PageNotificationTest, ACoveredWindowsNoteReachesTheServerAndOthersAreRefused) {
  std::optional<RecordingNotificationServer> server(std::in_place);
  ASSERT_TRUE(server->owned());
  CapturingLogSink log;
  DesktopHarness h({probe_window("main"), probe_window("stranger")},
                   "com.ulmar.omvi.test-notify-" + std::to_string(::getpid()), /*with_setup=*/false, nullptr,
                   [&log](desktop::DesktopConfig& c) {
                     c.allow = [cap = shell::build_generated_context().capability](std::string_view label,
                                                                                 std::string_view permission) {
                       return cap.allows(label, permission);
                     };
                     c.on_page_notification = shell::on_page_notification;
                     c.log = &log;
                   });
  h.app().states().manage(std::shared_ptr<desktop::Notifier>(platform::gtk::make_libnotify_notifier("Omvi")));
  h.app().states().manage(std::make_shared<core::LogSink*>(&log));
  auto report_of = [&](const std::string& window, const std::string& kind) -> std::optional<desktop::Json> {
    for (const auto& r : h.reports())
      if (r.window == window && r.kind == kind) return r.data;
    return std::nullopt;
  };
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 2));

    // A window the capability does not cover is neither granted nor shown.
    ASSERT_TRUE(app.emit_to("stranger", "test://notify", {{"title", "Stranger"}, {"body", "not for the desktop"}}));
    ASSERT_TRUE(h.wait_count("notification", 1, "stranger")) << log.text();
    EXPECT_EQ(report_of("stranger", "permission"), desktop::Json("denied"));
    EXPECT_NE(report_of("stranger", "notification"), desktop::Json("show"));

    ASSERT_TRUE(app.emit_to("main", "test://notify", {{"title", "Translation stopped"}, {"body", "The call ended."}}));
    ASSERT_TRUE(eventually([&] { return !server->notes().empty(); })) << log.text();
    EXPECT_EQ(report_of("main", "permission"), desktop::Json("granted"));
    const auto notes = server->notes();
    ASSERT_EQ(notes.size(), 1u) << "only the covered window's note";
    EXPECT_EQ(notes[0].app, "Omvi");
    EXPECT_EQ(notes[0].summary, "Translation stopped");
    EXPECT_EQ(notes[0].body, "The call ended.");

    // The server goes: the page's note is dropped with a line in the log, and nothing breaks.
    server.reset();
    ASSERT_TRUE(app.emit_to("main", "test://notify", {{"title", "Again"}, {"body", "no server now"}}));
    EXPECT_TRUE(eventually([&] { return log.contains("was not shown: no notification server"); })) << log.text();
  });
}

}  // namespace
}  // namespace omvi::testing
