#include "platform/gtk/app_indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "desktop/accelerator.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/x11_keys.h"

namespace omvi::platform::gtk {
namespace {

constexpr int kIconSize = 32;
constexpr const char* kIconName = "omvi-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct Shortcut {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

Result<Shortcut, std::string> shortcut_of(const std::string& text) {
  auto parsed = desktop::parse_accelerator(text);
  if (!parsed) return unexpected(parsed.error());
  const KeySym sym = keysym_of(parsed->code);
  if (sym == NoSymbol) return unexpected("no key for " + parsed->code);
  return Shortcut{static_cast<guint>(sym), static_cast<GdkModifierType>(x_modifiers(parsed->modifiers))};
}

struct ClickTarget {
  std::string id;
  std::function<void(const std::string&)>* on_click;
};

void activate_cb(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  if (*target->on_click) (*target->on_click)(target->id);
}

void free_target(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

// Without a tray host the indicator falls back to a status icon and looks for
// its icon folder in the default icon theme's search path. That lookup in
// libayatana-appindicator 0.5.92 only stops at an entry that matches or at a
// non-null pointer after the end, so a folder missing from the path sends it
// reading past the array's terminator (a crash when the next words are zero).
// The folder is put into the path here, before the indicator can look, so the
// lookup ends at a match inside the array.
void add_to_icon_search_path(const std::filesystem::path& dir) {
  if (!gdk_screen_get_default()) return;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Runs `fire` on the main thread once `clock` has reached `deadline`; dropping
// it first (main thread) cancels. A clock at real pace waits as a GLib timeout;
// a clock that moves only when told posts to the main loop from the thread that
// moved it past the deadline.
class ClockTimeout {
 public:
  // Main thread.
  ClockTimeout(core::Clock& clock, core::Clock::time_point deadline, std::function<void()> fire)
      : state_(std::make_shared<State>(clock, deadline, std::move(fire))) {
    arm(state_);
  }
  ~ClockTimeout() {
    if (state_->source != 0) g_source_remove(state_->source);
  }
  ClockTimeout(const ClockTimeout&) = delete;
  ClockTimeout& operator=(const ClockTimeout&) = delete;

 private:
  struct State {
    State(core::Clock& c, core::Clock::time_point d, std::function<void()> f)
        : clock(c), deadline(d), fire(std::move(f)) {}
    core::Clock& clock;
    const core::Clock::time_point deadline;
    std::function<void()> fire;
    guint source = 0;             // the GLib timeout (main thread)
    std::shared_ptr<void> moved;  // the registration with a clock moved by hand
  };
  using Weak = std::weak_ptr<State>;

  static void arm(const std::shared_ptr<State>& state) {
    if (auto real = state->clock.steady_deadline(state->deadline)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*real - std::chrono::steady_clock::now());
      state->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(left.count(), 0)),
                                         &ClockTimeout::on_timeout, new Weak(state), &ClockTimeout::free_weak);
      return;
    }
    Weak weak = state;
    core::Clock* clock = &state->clock;
    const auto deadline = state->deadline;
    state->moved = clock->on_moved(deadline, [weak, clock, deadline] {
      if (clock->now() >= deadline) post(weak);
    });
    if (clock->now() >= deadline) post(weak);  // moved before the registration was in place
  }

  // Any thread.
  static void post(const Weak& weak) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &ClockTimeout::on_idle, new Weak(weak), &ClockTimeout::free_weak);
  }

  static gboolean on_timeout(gpointer data) {
    auto state = static_cast<Weak*>(data)->lock();
    if (!state) return G_SOURCE_REMOVE;
    state->source = 0;
    // A clock that does not run at real pace may not be there yet.
    if (state->clock.now() < state->deadline) {
      arm(state);
    } else {
      run(*state);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_idle(gpointer data) {
    if (auto state = static_cast<Weak*>(data)->lock()) run(*state);  // `state` keeps it alive while it runs
    return G_SOURCE_REMOVE;
  }

  static void run(State& state) {
    if (!state.fire) return;  // posted again by a later move
    auto fire = std::move(state.fire);
    state.fire = nullptr;
    state.moved.reset();
    fire();
  }

  static void free_weak(gpointer data) { delete static_cast<Weak*>(data); }

  std::shared_ptr<State> state_;
};

// One item of the menu: its widget and the accelerator it shows.
class MenuItem final : public desktop::TrayMenuItem {
 public:
  MenuItem(GtkWidget* menu, int position, std::string id, const std::string& text, GtkAccelGroup* group,
           std::function<void(const std::string&)>* on_click)
      : menu_(menu), position_(position), id_(std::move(id)), group_(group), on_click_(on_click) {
    make(text);
  }
  ~MenuItem() override { g_object_unref(item_); }

  Result<void, std::string> set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    return {};
  }

  Result<void, std::string> set_accelerator(const std::optional<std::string>& text) override {
    std::optional<Shortcut> next;
    if (text) {
      auto parsed = shortcut_of(*text);
      if (!parsed) return unexpected(parsed.error());
      next = *parsed;
    }
    if (shown_) {
      // The exported menu keeps a shortcut once shown, whatever happens to the
      // accelerator afterwards: the item is made anew in its place instead.
      const std::string text_now = gtk_menu_item_get_label(GTK_MENU_ITEM(item_));
      GtkWidget* old = item_;
      make(text_now);
      gtk_widget_destroy(old);
      g_object_unref(old);
      shown_.reset();
    }
    shown_ = next;
    if (shown_) gtk_widget_add_accelerator(item_, "activate", group_, shown_->key, shown_->mods, GTK_ACCEL_VISIBLE);
    return {};
  }

 private:
  void make(const std::string& text) {
    item_ = gtk_menu_item_new_with_label(text.c_str());
    g_object_ref_sink(item_);
    g_signal_connect_data(item_, "activate", G_CALLBACK(activate_cb), new ClickTarget{id_, on_click_}, free_target,
                          GConnectFlags(0));
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item_, position_);
    gtk_widget_show(item_);
  }

  GtkWidget* menu_;
  int position_;
  std::string id_;
  GtkAccelGroup* group_;  // owned by the tray, which outlives its items
  std::function<void(const std::string&)>* on_click_;
  GtkWidget* item_ = nullptr;
  std::optional<Shortcut> shown_;
};

class AppIndicatorTray final : public desktop::Tray {
 public:
  AppIndicatorTray(std::string id, std::span<const uint8_t> icon, core::LogSink& log, core::Clock& clock,
                   TrayRegistration registration)
      : id_(std::move(id)), icon_(icon), log_(log, "tray"), clock_(clock), registration_(registration) {}

  ~AppIndicatorTray() override {
    timeout_.reset();
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (indicator_) drop_indicator();
    if (menu_) gtk_widget_destroy(menu_);
    if (menu_) g_object_unref(menu_);
    if (group_) g_object_unref(group_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  Result<std::vector<std::shared_ptr<desktop::TrayMenuItem>>, std::string> build(
      const std::vector<Item>& items, const std::string& tooltip,
      std::function<void(const std::string&)> on_click) override {
    if (indicator_) return unexpected(std::string("the tray is built already"));
    auto icon_file = write_icon();
    if (!icon_file) return unexpected(icon_file.error());

    on_click_ = std::move(on_click);
    tooltip_ = tooltip;
    group_ = gtk_accel_group_new();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    gtk_menu_set_accel_group(GTK_MENU(menu_), group_);
    std::vector<std::shared_ptr<desktop::TrayMenuItem>> handles;
    int position = 0;
    for (const auto& item : items) {
      if (item.separator) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
        gtk_widget_show(separator);
        handles.push_back(nullptr);
        ++position;
        continue;
      }
      auto handle = std::make_shared<MenuItem>(menu_, position++, item.id, item.text, group_, &on_click_);
      if (item.accelerator) {
        if (auto set = handle->set_accelerator(item.accelerator); !set)
          return unexpected("menu item " + item.id + ": " + set.error());
      }
      handles.push_back(std::move(handle));
    }

    add_to_icon_search_path(icon_dir_);
    if (!make_indicator()) return unexpected(std::string("the tray icon could not be made"));
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              &AppIndicatorTray::watcher_appeared_cb, &AppIndicatorTray::watcher_vanished_cb, this,
                              nullptr);
    return handles;
  }

 private:
  // The indicator with the tray's id, icon, title, menu and status. Main thread.
  bool make_indicator() {
    indicator_ = app_indicator_new(id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return false;
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&AppIndicatorTray::connection_changed_cb), this);
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, kIconName, tooltip_.c_str());
    app_indicator_set_title(indicator_, tooltip_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  // Takes the indicator off the bus and lets it go. Main thread.
  void drop_indicator() {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    // The indicator's dispose releases its menu server without forgetting it,
    // so a second dispose (when the last reference goes after the one run
    // here) would release it again: the server is taken away first.
    g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
    // Disposing ends its bus watch and takes the item off the bus even when
    // the library still holds a reference of its own, as it does after a lost
    // registration.
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  // The watcher answered the item's registration (true), or went (false).
  static void connection_changed_cb(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->registered_ = connected;
    if (connected) self->timeout_.reset();
  }

  static void watcher_appeared_cb(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->retries_left_ = self->registration_.retries;
    if (!self->registered_) self->await_registration();
  }

  static void watcher_vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->registered_ = false;
    self->timeout_.reset();
  }

  void await_registration() {
    timeout_.emplace(clock_, clock_.now() + registration_.limit, [this] { registration_late(); });
  }

  void registration_late() {
    timeout_.reset();
    if (registered_) return;
    const std::string limit = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(registration_.limit).count()) + " ms";
    if (retries_left_ <= 0) {
      log_.warn("the tray icon did not register with the StatusNotifier watcher after " +
                std::to_string(registration_.retries) + " new attempts; it stays unregistered");
      return;
    }
    const int attempt = registration_.retries - retries_left_ + 1;
    --retries_left_;
    log_.warn("the tray icon did not register with the StatusNotifier watcher within " + limit +
              "; making it anew (attempt " + std::to_string(attempt) + " of " +
              std::to_string(registration_.retries) + ")");
    drop_indicator();
    if (!make_indicator()) {
      log_.error("the tray icon could not be made anew");
      return;
    }
    await_registration();
  }

  // Decodes the artwork and writes it where the indicator finds it by name.
  Result<std::filesystem::path, std::string> write_icon() {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* raw = nullptr;
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), icon_.data(), icon_.size(), &raw) ||
        !gdk_pixbuf_loader_close(loader.get(), raw ? nullptr : &raw)) {
      GErrorPtr err(raw);
      return unexpected("the tray icon does not decode: " + std::string(err ? err->message : "no PNG reader"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != kIconSize || gdk_pixbuf_get_height(pixbuf) != kIconSize ||
        !gdk_pixbuf_get_has_alpha(pixbuf))
      return unexpected(std::string("the tray icon is not a 32 x 32 RGBA picture"));
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / ("omvi-tray-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected("the tray icon's folder: " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    icon_dir_ = dir;
    const auto file = dir / (std::string(kIconName) + ".png");
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &raw, nullptr)) {
      GErrorPtr err(raw);
      return unexpected("the tray icon's file: " + std::string(err ? err->message : "not written"));
    }
    return file;
  }

  std::string id_;
  std::span<const uint8_t> icon_;
  core::Logger log_;
  core::Clock& clock_;
  const TrayRegistration registration_;
  std::function<void(const std::string&)> on_click_;
  std::string tooltip_;
  std::filesystem::path icon_dir_;
  GtkAccelGroup* group_ = nullptr;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint watch_ = 0;          // the watch for a StatusNotifier watcher on the bus
  bool registered_ = false;  // the watcher answered the item's registration
  int retries_left_ = 0;
  std::optional<ClockTimeout> timeout_;
};

}  // namespace

std::shared_ptr<desktop::Tray> make_app_indicator_tray(std::string id, std::span<const uint8_t> icon_png,
                                                       core::LogSink& log, core::Clock& clock,
                                                       TrayRegistration registration) {
  return std::make_shared<AppIndicatorTray>(std::move(id), icon_png, log, clock, registration);
}

}  // namespace omvi::platform::gtk
