// A StatusNotifier host as a panel sees the tray: a stand-in
// org.kde.StatusNotifierWatcher on the session bus that records the items
// registering with it, and a client that reads an item's exported menu over
// com.canonical.dbusmenu (GetLayout) and clicks its entries (Event "clicked").
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/dbus_service.h"
#include "tests/support/eventually.h"

namespace omvi::testing {

// Plays both sides a tray icon talks to, so a test can follow the icon from registration to a menu
// click. The watcher takes the registrations and keeps the bus name and path of each; a test hands
// these to the client below, which reads the item's properties, then its menu, and sends clicks by
// entry id. Bus callbacks and the test both reach the watcher's lists, so these are touched only
// under its mutex. The client keeps nothing between calls except its connection.
class StandInWatcher {
 public:
  // Together the two fields address the item on the bus, in the form the client's methods expect.
  struct Item {
    std::string bus_name;
    std::string path;
  };

  // The first `unanswered` registrations are recorded but left without an
  // answer, as by a watcher that lost them (kNever: all of them); the item
  // then never hears that it registered. They are answered when the watcher
  // goes (or by answer_held()), so that no caller is left waiting.
  static constexpr size_t kNever = SIZE_MAX;
  explicit StandInWatcher(size_t unanswered = 0) : unanswered_(unanswered) {}
  // Runs while the service member still exists, since members are destroyed after this body; the
  // held replies can therefore still go out.
  ~StandInWatcher() { answer_held(); }
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  bool running() { return service_.owned(); }
  // Every registration, answered or not, in order.
  std::vector<Item> items() {
    std::lock_guard l(mutex_);
    return items_;
  }
  // Takes the whole list out under the lock and replies after releasing it. Replying uses up an
  // invocation, so the emptied list also ensures that a second call, such as the one from the
  // destructor, does not answer the same one twice.
  void answer_held() {
    std::vector<GDBusMethodInvocation*> held;
    {
      std::lock_guard l(mutex_);
      held.swap(held_);
    }
    for (auto* invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
  }

 private:
  static constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

  // Handles both methods of the interface; registering a host needs no record and goes straight to
  // the empty reply at the end.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // The pointer borrows from the parameters, so the text is copied into the item before this
      // call returns.
      g_variant_get(params, "(&s)", &service);
      Item item;
      // Items register in two ways. An argument such as "/some/path" is an object path on the
      // caller's own connection, so the sender's name, say ":1.7", completes it. Anything else is
      // a bus name, and the item is then looked for at the conventional path.
      if (service && service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service ? service : sender, "/StatusNotifierItem"};
      }
      std::lock_guard l(self->mutex_);
      self->items_.push_back(item);
      // The new item is already in the list when it is counted: with a limit of 1 the first
      // registration gives 1 <= 1 and is held, the second gives 2 <= 1 and is answered. A limit of
      // 0 holds none, and kNever is the largest size, so the test cannot fail.
      if (self->items_.size() <= self->unanswered_) {
        self->held_.push_back(invocation);
        return;
      }
    }
    // The lock is already released here; a null value sends an empty reply, which fits methods
    // without results.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Of the declared properties only the list of items is left. Each is one string of name and
    // path joined, for example ":1.7/StatusNotifierItem".
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard l(self->mutex_);
    for (const auto& i : self->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&b);
  }
  // There is no setter because the interface declares its properties as read-only.
  static constexpr GDBusInterfaceVTable kVtable{on_call, on_get, nullptr, {}};

  const size_t unanswered_;
  std::mutex mutex_;
  std::vector<Item> items_;
  // Invocations kept here still owe their caller a reply, and this list is what answer_held()
  // works through.
  std::vector<GDBusMethodInvocation*> held_;
  // Last: it stops calling on_call and on_get before the items go.
  DbusService service_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml, &kVtable, this};
};

// One entry of an exported menu, as GetLayout gives it.
struct MenuEntry {
  // The id that click() needs to choose this entry.
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  // Alternative key combinations, each a list of key names, such as {{"Control", "Q"}}; empty when
  // the entry has none.
  std::vector<std::vector<std::string>> shortcut;
};

// Each request blocks until its reply comes or 10 seconds pass. Failures show only as an empty or
// false result without the reason. Check connected() first, because the requests use the
// connection without testing it.
class MenuClient {
 public:
  MenuClient() : bus_(private_session_bus()) {}
  ~MenuClient() {
    if (bus_) {
      // Closing ends the connection for everyone who shares it, which is why this client needs one
      // of its own.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool connected() const { return bus_ != nullptr; }

  // A property of the item (org.kde.StatusNotifierItem); null when it cannot be read.
  GVariant* item_property(const std::string& name, const std::string& path, const char* property) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Unpacking the variant gives a new reference that survives the release of the reply; the
    // caller must release it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // No value means the property could not be read; an empty string can also mean that it was read
  // but holds something other than text.
  std::optional<std::string> string_property(const std::string& name, const std::string& path, const char* property) {
    GVariant* v = item_property(name, path, property);
    if (!v) return std::nullopt;
    // The type is tested first because g_variant_get_string accepts only string-like values.
    // Object paths are let through so that a property naming another object, such as the item's
    // menu, can be read too.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    return out;
  }

  // The top level of the menu at (name, path); none when it cannot be read.
  std::optional<std::vector<MenuEntry>> layout(const std::string& name, const std::string& menu_path) {
    // Asks for the tree from the root entry, id 0, with no depth limit (-1) and, through the empty
    // name list, with all properties.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, nullptr);
    if (!reply) return std::nullopt;
    std::vector<MenuEntry> out;
    // The reply starts with a revision number, so the root entry is its second value. An entry is
    // itself a triple of id, properties and children.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Children travel as variants, so each has to be unwrapped before its fields can be read.
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &e.id);
      props = g_variant_get_child_value(child, 1);
      GVariantDict dict;
      g_variant_dict_init(&dict, props);
      const gchar* s = nullptr;
      // A missing key leaves the field empty, as with a separator that has no label. The text is
      // borrowed and must be copied before the dictionary and the properties are released.
      if (g_variant_dict_lookup(&dict, "label", "&s", &s)) e.label = s;
      if (g_variant_dict_lookup(&dict, "type", "&s", &s)) e.type = s;
      if (GVariant* sc = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
        for (gsize k = 0; k < g_variant_n_children(sc); ++k) {
          GVariant* combo = g_variant_get_child_value(sc, k);
          gsize n = 0;
          // Only the array belongs to this code; the strings in it belong to `combo`. Hence they
          // are copied first, then the array is freed, and `combo` is released last.
          const gchar** keys = g_variant_get_strv(combo, &n);
          e.shortcut.emplace_back(keys, keys + n);
          g_free(keys);
          g_variant_unref(combo);
        }
        g_variant_unref(sc);
      }
      g_variant_dict_clear(&dict);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(std::move(e));
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // True says that the menu's owner answered the event, not that the action behind the entry has
  // finished.
  bool click(const std::string& name, const std::string& menu_path, int id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  // The unique bus names of the process `pid`.
  std::vector<std::string> names_of_process(pid_t pid) {
    std::vector<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return out;
    GVariant* names = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const gchar* n = nullptr;
      g_variant_get_child(names, i, "&s", &n);
      // Only names starting with a colon are unique to a connection. A well-known name such as
      // "org.example.App" would be a second name for a connection already listed.
      if (!n || n[0] != ':') continue;
      GVariant* p = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", n), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, nullptr);
      // A connection can close between the listing and this question, so a failed lookup skips
      // that name and the search goes on.
      if (!p) continue;
      guint32 got = 0;
      g_variant_get(p, "(u)", &got);
      g_variant_unref(p);
      if (static_cast<pid_t>(got) == pid) out.emplace_back(n);
    }
    g_variant_unref(names);
    g_variant_unref(reply);
    return out;
  }

  // The child nodes of `path` on `name` (org.freedesktop.DBus.Introspectable).
  std::vector<std::string> child_nodes(const std::string& name, const std::string& path) {
    std::vector<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(),
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return out;
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr)) {
      // The array of nodes ends with a null and may itself be null. The paths are copied as
      // written in the XML, so they can be relative to `path`.
      for (GDBusNodeInfo** n = info->nodes; n && *n; ++n) out.emplace_back((*n)->path);
      g_dbus_node_info_unref(info);
    }
    g_variant_unref(reply);
    return out;
  }

 private:
  // Owned by this object, and null if connecting failed.
  GDBusConnection* bus_;
};

}  // namespace omvi::testing
