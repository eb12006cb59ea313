// Notifications over libnotify, against a recording stand-in of the
// notification server on the test session bus.
#include <gtest/gtest.h>

#include "platform/gtk/libnotify_notifier.h"
#include "tests/integration/desktop/status_notifier_host.h"
#include "tests/support/eventually.h"

namespace omvi::testing {
namespace {

// org.freedesktop.Notifications that records every Notify (app name, summary, body).
class RecordingNotificationServer {
 public:
  struct Note {
    std::string app, summary, body;
  };
  RecordingNotificationServer() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(mutex_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return started_; });
  }
  ~RecordingNotificationServer() {
    {
      std::lock_guard l(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool owned() {
    std::lock_guard l(mutex_);
    return owned_;
  }
  std::vector<Note> notes() {
    std::lock_guard l(mutex_);
    return notes_;
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface></node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<RecordingNotificationServer*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard l(self->mutex_);
        self->notes_.push_back({app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "omvi", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = private_session_bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    bool ok = bus && info &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr) > 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, nullptr);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      ok = result == 1;
    }
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard l(mutex_);
      started_ = true;
      owned_ = ok;
      loop_ = ok ? loop : nullptr;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop);
    {
      std::lock_guard l(mutex_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  bool started_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<Note> notes_;
};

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
