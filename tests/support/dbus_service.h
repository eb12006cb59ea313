// Stand-ins for desktop services on the test session bus (a notification
// server, a StatusNotifier watcher): one object exported from introspection
// XML under a well-known name, served on a thread of its own with its own GLib
// main context and its own bus connection, so it answers while the test's
// threads block in calls to it. Header-only: GIO comes with the test's GTK
// (link PkgConfig::GTK).
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace omvi::testing {

// A private connection to the session bus (not GIO's shared one); null when
// there is no bus.
inline GDBusConnection* private_session_bus() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  g_clear_error(&err);
  return c;
}

class DbusService {
 public:
  // Exports the first interface of `xml` at `path` with `vtable` (called on
  // the service's thread with `user_data`) and asks for `bus_name` without
  // queueing. Returns once the name is owned or that failed (see owned()).
  // `user_data` must outlive this object: declare the service last.
  DbusService(std::string bus_name, std::string path, const char* xml, const GDBusInterfaceVTable* vtable,
              void* user_data)
      : bus_name_(std::move(bus_name)), path_(std::move(path)), xml_(xml), vtable_(vtable), user_data_(user_data) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return state_ != State::starting; });
  }
  ~DbusService() {
    stop_ = true;
    // Wakes the loop, or makes its next iteration return at once: no stop is lost.
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_context_unref(ctx_);
  }
  DbusService(const DbusService&) = delete;
  DbusService& operator=(const DbusService&) = delete;

  // The name is ours (false: no bus, or another connection holds it).
  bool owned() {
    std::lock_guard l(mutex_);
    return state_ == State::owned;
  }

 private:
  enum class State { starting, owned, failed };

  bool request_name(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    return result == 1;  // the primary owner
  }

  void serve() {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* bus = private_session_bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_, nullptr);
    const bool ok = bus && info && info->interfaces && info->interfaces[0] &&
                    g_dbus_connection_register_object(bus, path_.c_str(), info->interfaces[0], vtable_, user_data_,
                                                      nullptr, nullptr) > 0 &&
                    request_name(bus);
    {
      std::lock_guard l(mutex_);
      state_ = ok ? State::owned : State::failed;
    }
    cv_.notify_all();
    while (ok && !stop_) g_main_context_iteration(ctx_, TRUE);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  std::string bus_name_;
  std::string path_;
  const char* xml_;
  const GDBusInterfaceVTable* vtable_;
  void* user_data_;
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::starting;
  std::atomic<bool> stop_{false};
  GMainContext* ctx_ = g_main_context_new();
  std::thread thread_;
};

}  // namespace omvi::testing
