// A stand-in notification server on the test session bus:
// org.freedesktop.Notifications that records every Notify (app name,
// summary, body) and answers it only once it is recorded.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/dbus_service.h"

namespace omvi::testing {

// Calls from the bus arrive in on_call, which stores a note under the mutex before it replies;
// tests read the list through notes(). The service is given this object's address, so the object
// has to stay in place while it runs.
class RecordingNotificationServer {
 public:
  struct Note {
    std::string app, summary, body;
  };

  // Tests assert this first: without the bus name, notes would not arrive here.
  bool owned() { return service_.owned(); }
  // Returns a copy, so the caller can go on using it without the lock while more notes come in.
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
      // Notify passes the app name at index 0, the summary at 3 and the body at 4. "&s" borrows
      // the text from params, so nothing is freed here, and the Note makes its own copies.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard l(self->mutex_);
        self->notes_.push_back({app, summary, body});
        // The id is the count after adding, so the first note gets 1 and never 0, which is not a
        // valid id. Reading it under the lock keeps ids distinct.
        id = static_cast<guint32>(self->notes_.size());
      }
      // Returning a value uses up the invocation, so every branch replies exactly once.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "omvi", "1", "1.2"));
    } else {
      // CloseNotification has no out arguments, and a null value sends the empty reply it needs.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  // The interface declares methods only, so there are no property handlers.
  static constexpr GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};

  std::mutex mutex_;
  std::vector<Note> notes_;
  // Last: it stops calling on_call before the notes go.
  DbusService service_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml, &kVtable, this};
};

}  // namespace omvi::testing
