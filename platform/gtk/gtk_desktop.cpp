/*
 * Runs the desktop on GTK and WebKitGTK over X11. run() claims the single instance, opens the
 * display, creates the configured windows and turns the GLib main loop until exit() ends it; then
 * the windows are torn down. Pages send JSON text that on_page_message checks and routes to the
 * program's handler or to desktop_command; answers, events and channel messages return as scripts
 * evaluated in the page. Window calls from other threads go through MainExecutor, because windows_
 * and the widgets belong to the main thread. Signal handlers get a WindowEntry, which windows_
 * owns until the destroy signal.
 */
#include "platform/gtk/gtk_desktop.h"

#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/app_paths.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/drop_payload.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/input_shape.h"
#include "platform/gtk/local_file_server.h"
#include "platform/gtk/main_executor.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/web_languages.h"
#include "platform/gtk/x11_global_shortcuts.h"

namespace omvi::platform::gtk {
namespace {

using desktop::DesktopResult;
using json = desktop::Json;

std::string not_found(std::string_view label) { return "window not found: " + std::string(label); }

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `uri` is `origin` or lies under it.
bool is_under(std::string_view uri, std::string_view origin) {
  return !origin.empty() && (uri == origin || starts_with(uri, std::string(origin) + "/"));
}

bool is_own_uri(std::string_view uri) { return is_under(uri, kAssetOrigin); }

// JSON as a JavaScript expression: ASCII only, invalid UTF-8 replaced.
std::string js_value(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// Shortcuts before the loop runs (or after it ended): nothing can be grabbed.
class UnavailableShortcuts final : public desktop::GlobalShortcuts {
 public:
  DesktopResult<void> register_shortcut(const desktop::Accelerator&) override {
    return unexpected(std::string("global shortcuts are not available"));
  }
  DesktopResult<void> unregister_shortcut(const desktop::Accelerator&) override {
    return unexpected(std::string("global shortcuts are not available"));
  }
  bool is_registered(const desktop::Accelerator&) const override { return false; }
};

// The asset source of the running desktop; the scheme can be registered only
// once per process, so its handler looks the source up here. Main thread.
std::shared_ptr<const desktop::AssetSource>& current_assets() {
  // run() sets it before a page can load and shut_down_windows() clears it once the windows are
  // gone; while it is empty, each request ends as not found.
  static std::shared_ptr<const desktop::AssetSource> assets;
  return assets;
}

class GtkDesktop;

// A window and what its callbacks need. The signal handlers get its raw address as user data, so
// the entry stays on the heap, at one address, until on_destroy takes it out of the map.
struct WindowEntry {
  GtkDesktop* owner = nullptr;
  desktop::WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // A reference of our own, given back in on_destroy.
  WebKitUserContentManager* content = nullptr;
  bool drag_inside = false;  // a drag hovers over the page (reported once per hover)
  // The mapped window with its frame, in GDK's (logical) pixels, as last read
  // from the X server. Reading it takes several round trips (the frame
  // extents, the window tree), so it is read again only after something may
  // have moved it: a configure event, a change of the frame extents, a map or
  // unmap, a state change, or a move, resize, show or hide we asked for.
  // None: to be read on the next query.
  std::optional<GdkRectangle> frame;
};

class GtkDesktop final : public desktop::Desktop {
 public:
  // Members are initialised in declaration order: config_ has to stay above log_, which reads the
  // sink from config_ and not from the moved-from parameter.
  explicit GtkDesktop(desktop::DesktopConfig config)
      : config_(std::move(config)),
        log_(config_.log ? *config_.log : core::null_log_sink(), "desktop"),
        loop_(g_main_loop_new(nullptr, FALSE)),
        alive_(std::make_shared<int>(0)) {}

  // The token goes first: a Responder may outlive the desktop, and once alive_ is gone its answer
  // is dropped instead of reaching this object.
  ~GtkDesktop() override {
    alive_.reset();
    exec_.shut_down();
    g_main_loop_unref(loop_);
  }

  // ---- life cycle
  int run() override;
  // Only asks for the end; run() does the teardown once the loop has returned. A later call
  // replaces the code.
  void exit(int code) override {
    exit_code_ = code;
    quitting_ = true;
    // quitting_ is already set when the executor closes, so on_main reports a job refused from
    // here on as shutdown and not as a timeout.
    exec_.shut_down();
    g_main_loop_quit(loop_);
  }
  void restart() override {
    restart_ = true;
    exit(0);
  }
  bool restart_requested() const override { return restart_; }
  bool is_quitting() const override { return quitting_; }

  bool is_main_thread() const override { return exec_.is_main_thread(); }
  bool post(std::function<void()> job) override { return exec_.post(std::move(job)); }
  bool run_on_main(std::function<void()> job) override { return exec_.run_and_wait(std::move(job)); }
  desktop::StateRegistry& states() override { return states_; }

  DesktopResult<std::filesystem::path> config_dir() const override {
    auto paths = core::app_paths(core::process_env, config_.identifier, config_.product_name);
    if (!paths) return unexpected(paths.error());
    return paths->config_dir;
  }
  DesktopResult<std::filesystem::path> data_dir() const override {
    auto paths = core::app_paths(core::process_env, config_.identifier, config_.product_name);
    if (!paths) return unexpected(paths.error());
    return paths->data_dir;
  }

  // ---- windows
  bool has_window(std::string_view label) override {
    // A call refused during shutdown, or not taken up in time, also reads as no window.
    auto r = on_main<bool>([&]() -> DesktopResult<bool> { return find(label) != nullptr; });
    return r && *r;
  }
  std::vector<std::string> window_labels() override {
    // Filled by reference while the caller waits; it stays empty when the main thread could not be
    // reached. The map gives the labels in sorted order.
    std::vector<std::string> labels;
    (void)on_main<bool>([&]() -> DesktopResult<bool> {
      for (const auto& [label, entry] : windows_) labels.push_back(label);
      return true;
    });
    return labels;
  }
  DesktopResult<void> create_window(const desktop::WindowConfig& config) override {
    return on_main<void>([&]() -> DesktopResult<void> { return create_window_now(config); });
  }
  DesktopResult<void> close_window(std::string_view label) override {
    // As the close button does: the window-event handler may keep the window.
    return with_window<void>(label, [this](WindowEntry& w) -> DesktopResult<void> {
      // When on_delete returns true the handler keeps the window, and the call still succeeds.
      // gtk_widget_destroy runs on_destroy before it returns, so w must not be used after it.
      if (!on_delete(w)) gtk_widget_destroy(w.window);
      return {};
    });
  }
  DesktopResult<bool> is_visible(std::string_view label) override {
    return with_window<bool>(label, [](WindowEntry& w) -> DesktopResult<bool> {
      // The widget's own flag, as set by show and hide: a minimized or covered window still counts
      // as visible.
      return static_cast<bool>(gtk_widget_get_visible(w.window));
    });
  }
  DesktopResult<void> show(std::string_view label) override {
    return with_window<void>(label, [](WindowEntry& w) -> DesktopResult<void> {
      gtk_widget_show(w.window);
      w.frame.reset();
      return {};
    });
  }
  DesktopResult<void> hide(std::string_view label) override {
    return with_window<void>(label, [](WindowEntry& w) -> DesktopResult<void> {
      gtk_widget_hide(w.window);
      w.frame.reset();
      return {};
    });
  }
  DesktopResult<void> focus(std::string_view label) override {
    return with_window<void>(label, [](WindowEntry& w) -> DesktopResult<void> {
      // Also shows a hidden window and restores a minimized one, so the cached frame may no longer
      // hold.
      gtk_window_present(GTK_WINDOW(w.window));
      w.frame.reset();
      return {};
    });
  }
  DesktopResult<void> unminimize(std::string_view label) override {
    return with_window<void>(label, [](WindowEntry& w) -> DesktopResult<void> {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      w.frame.reset();
      return {};
    });
  }
  DesktopResult<void> set_always_on_top(std::string_view label, bool on) override {
    return with_window<void>(label, [on](WindowEntry& w) -> DesktopResult<void> {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      return {};
    });
  }
  DesktopResult<void> set_focusable(std::string_view label, bool on) override {
    return with_window<void>(label, [on](WindowEntry& w) -> DesktopResult<void> {
      gtk_window_set_accept_focus(GTK_WINDOW(w.window), on);
      // A window configured without focus does not ask for it when mapped, even if it may take
      // focus: on = true with config.focus = false gives false.
      gtk_window_set_focus_on_map(GTK_WINDOW(w.window), on && w.config.focus);
      return {};
    });
  }
  DesktopResult<void> set_ignore_cursor_events(std::string_view label, bool on) override {
    return with_window<void>(label, [on](WindowEntry& w) -> DesktopResult<void> {
      set_pointer_passthrough(w.window, on);
      return {};
    });
  }
  DesktopResult<double> scale_factor(std::string_view label) override {
    return with_window<double>(label, [](WindowEntry& w) -> DesktopResult<double> {
      return static_cast<double>(gtk_widget_get_scale_factor(w.window));
    });
  }
  DesktopResult<desktop::PhysicalPosition> outer_position(std::string_view label) override {
    return with_window<desktop::PhysicalPosition>(label, [](WindowEntry& w) -> DesktopResult<desktop::PhysicalPosition> {
      // GDK works in logical pixels and callers get physical ones: a frame at x 100 with scale 2
      // is reported at 200.
      const int scale = gtk_widget_get_scale_factor(w.window);
      const GdkRectangle r = outer_rect(w);
      return desktop::PhysicalPosition{r.x * scale, r.y * scale};
    });
  }
  DesktopResult<desktop::PhysicalSize> outer_size(std::string_view label) override {
    return with_window<desktop::PhysicalSize>(label, [](WindowEntry& w) -> DesktopResult<desktop::PhysicalSize> {
      const int scale = gtk_widget_get_scale_factor(w.window);
      const GdkRectangle r = outer_rect(w);
      return desktop::PhysicalSize{static_cast<uint32_t>(r.width * scale), static_cast<uint32_t>(r.height * scale)};
    });
  }
  DesktopResult<desktop::PhysicalSize> inner_size(std::string_view label) override {
    return with_window<desktop::PhysicalSize>(label, [](WindowEntry& w) -> DesktopResult<desktop::PhysicalSize> {
      const int scale = gtk_widget_get_scale_factor(w.window);
      int width = 0, height = 0;
      // The size without the window manager's frame, which outer_size counts in.
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      return desktop::PhysicalSize{static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
    });
  }
  DesktopResult<void> set_position(std::string_view label, desktop::PhysicalPosition p) override {
    return with_window<void>(label, [p](WindowEntry& w) -> DesktopResult<void> {
      const int scale = gtk_widget_get_scale_factor(w.window);
      // Integer division back to logical pixels cuts toward zero: with scale 2, x 101 and x 100
      // both move the window to 50.
      gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
      w.frame.reset();
      return {};
    });
  }
  DesktopResult<void> set_logical_position(std::string_view label, desktop::LogicalPosition p) override {
    return with_window<void>(label, [p](WindowEntry& w) -> DesktopResult<void> {
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
      w.frame.reset();
      return {};
    });
  }
  DesktopResult<void> set_size(std::string_view label, desktop::LogicalSize s) override {
    return with_window<void>(label, [s](WindowEntry& w) -> DesktopResult<void> {
      const int width = static_cast<int>(std::lround(s.width));
      const int height = static_cast<int>(std::lround(s.height));
      // Checked after rounding, so 0.4 becomes 0 and is refused while 0.5 becomes 1 and passes.
      // GTK takes no size below 1.
      if (width <= 0 || height <= 0) return unexpected(std::string("window size must be positive"));
      // A window that is not resizable follows its size request, as in create_window_now;
      // gtk_window_resize alone would leave it at the old size.
      if (!w.config.resizable) gtk_widget_set_size_request(w.window, width, height);
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
      w.frame.reset();
      return {};
    });
  }

  // ---- monitors and pointer
  DesktopResult<std::optional<desktop::Monitor>> current_monitor(std::string_view label) override {
    return with_window<std::optional<desktop::Monitor>>(
        label, [](WindowEntry& w) -> DesktopResult<std::optional<desktop::Monitor>> {
          int x = 0, y = 0, width = 0, height = 0;
          gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
          gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
          // The window's centre decides when it spans two monitors: x 100 and width 800 ask for
          // the monitor at 500.
          GdkMonitor* m = gdk_display_get_monitor_at_point(gtk_widget_get_display(w.window), x + width / 2,
                                                           y + height / 2);
          if (!m) return std::optional<desktop::Monitor>();
          return std::optional<desktop::Monitor>(to_monitor(m));
        });
  }
  DesktopResult<std::optional<desktop::Monitor>> primary_monitor() override {
    return on_main<std::optional<desktop::Monitor>>([]() -> DesktopResult<std::optional<desktop::Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return unexpected(std::string("no display"));
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      // X11 setups need not name a primary monitor; the first one is taken then. With no monitor
      // the result is a success holding nothing, while a missing display is an error.
      if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      if (!m) return std::optional<desktop::Monitor>();
      return std::optional<desktop::Monitor>(to_monitor(m));
    });
  }
  DesktopResult<std::vector<desktop::Monitor>> monitors() override {
    return on_main<std::vector<desktop::Monitor>>([]() -> DesktopResult<std::vector<desktop::Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return unexpected(std::string("no display"));
      std::vector<desktop::Monitor> out;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
      return out;
    });
  }
  DesktopResult<desktop::PhysicalPosition> cursor_position() override {
    return on_main<desktop::PhysicalPosition>([]() -> DesktopResult<desktop::PhysicalPosition> {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return unexpected(std::string("no pointer"));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
      // The pointer belongs to no window, so the scale is that of the monitor at its position, or
      // 1 when there is none: x 50 at scale 2 gives 100.
      const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
      return desktop::PhysicalPosition{x * scale, y * scale};
    });
  }

  // ---- events
  DesktopResult<void> emit(std::string_view event, const json& payload) override {
    // Without a label the script runs in every page. js_value turns the event name and payload
    // into literals, so their content cannot end the call early; the && makes it a no-op in a page
    // where the bridge object is absent.
    return post_script_to({}, "window.__OMVI__&&window.__OMVI__._event(" + js_value(std::string(event)) + "," +
                                  js_value(payload) + ")");
  }
  DesktopResult<void> emit_to(std::string_view label, std::string_view event, const json& payload) override {
    return post_script_to(std::string(label), "window.__OMVI__&&window.__OMVI__._event(" +
                                                  js_value(std::string(event)) + "," + js_value(payload) + ")");
  }
  DesktopResult<void> allow_local_file(const std::string& path) override { return local_files_->allow(path); }
  DesktopResult<void> send_to_channel(const desktop::ChannelRef& channel, const json& message) override {
    return post_script_to(channel.window, "window.__OMVI__&&window.__OMVI__._channel(" +
                                              std::to_string(channel.id) + "," + js_value(message) + ")");
  }

  // The reference depends on the moment: one taken before run() has made shortcuts_ belongs to the
  // refusing object and goes on refusing.
  desktop::GlobalShortcuts& shortcuts() override {
    if (shortcuts_) return *shortcuts_;
    return unavailable_shortcuts_;
  }

  DesktopResult<void> open_uri(std::string_view uri) override {
    GError* raw = nullptr;
    const std::string u(uri);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &raw)) {
      GErrorPtr err(raw);
      return unexpected(std::string(err ? err->message : "no application opens this address"));
    }
    return {};
  }

  DesktopResult<void> open_sound_settings() override {
    // The sound settings of the common desktops, then the PulseAudio mixer.
    static const char* kCandidates[] = {
        "gnome-sound-panel.desktop", "org.gnome.Settings.desktop", "kcm_pulseaudio.desktop",
        "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop", "xfce4-pulseaudio-plugin.desktop",
        "mate-volume-control.desktop", "cinnamon-settings-sound.desktop"};
    // The first entry that is installed and starts wins. One that is missing or fails to launch is
    // passed over, and its error is freed unread.
    for (const char* id : kCandidates) {
      GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(id));
      if (!info) continue;
      GError* raw = nullptr;
      if (g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &raw)) return {};
      GErrorPtr err(raw);
    }
    return unexpected(std::string("no sound settings application found"));
  }

  // ---- called from GTK signal handlers (main thread)
  void on_page_message(WindowEntry& w, const char* text);
  gboolean on_delete(WindowEntry& w);
  void on_destroy(WindowEntry& w);
  void on_drop(WindowEntry& w, GtkSelectionData* data, int x, int y);
  void on_drag_hover(WindowEntry& w, bool inside);
  void open_file_dialog(WindowEntry& w, const json& args, const std::shared_ptr<desktop::Responder>& responder);
  gboolean on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean on_permission_request(WindowEntry& w, WebKitPermissionRequest* request);
  void on_show_notification(WindowEntry& w, WebKitNotification* notification);
  bool on_x_event(XEvent* event) { return shortcuts_ && shortcuts_->handle_event(*event); }
  // Starts handed over by later launches arrive on the listener's thread and
  // are passed to the main loop; those that came before it ran wait for it.
  void receive_second_starts() {
    instance_->set_receiver([this](SecondStart start) {
      // quitting_ is tested when the job runs and not when it is posted, because exit() may come
      // in between.
      exec_.post([this, start = std::move(start)]() mutable {
        if (!quitting_ && config_.on_second_instance)
          config_.on_second_instance(*this, std::move(start.args), std::move(start.cwd));
      });
    });
  }

 private:
  // The way onto the main thread. Called there, f runs at once, even during shutdown, so a handler
  // never waits for the loop it is blocking; from another thread the caller waits for the result.
  template <typename T, typename F>
  DesktopResult<T> on_main(F&& f) {
    if (quitting_ && !exec_.is_main_thread()) return unexpected(std::string(desktop::kShuttingDown));
    if (exec_.is_main_thread()) return f();
    std::optional<DesktopResult<T>> out;
    // An empty out means that f gave no result. Shutdown is told apart from a main thread that
    // stayed busy.
    if (!exec_.run_and_wait([&] { out.emplace(f()); }) || !out) {
      if (quitting_ || exec_.is_shut_down()) return unexpected(std::string(desktop::kShuttingDown));
      return unexpected(std::string("the main thread did not take up the call in time"));
    }
    return std::move(*out);
  }

  // The lookup and f run in the same main-thread job, so the window cannot be closed between them.
  // f must not keep the reference beyond the call.
  template <typename T, typename F>
  DesktopResult<T> with_window(std::string_view label, F&& f) {
    return on_main<T>([&]() -> DesktopResult<T> {
      WindowEntry* w = find(label);
      if (!w) return unexpected(not_found(label));
      return f(*w);
    });
  }

  // Where the pages come from: the asset scheme, or the development server.
  std::string page_origin() const {
    // This one setting decides the first URI of a window, what own_page() accepts and the origin
    // given to the file server.
    return config_.page_origin.empty() ? std::string(kAssetOrigin) : config_.page_origin;
  }
  // A page of the program's own origin (only those may call commands).
  bool own_page(std::string_view uri) const { return is_under(uri, page_origin()); }

  // Main thread only. The comparator std::less<> allows the lookup by string_view without a
  // temporary string. The pointer holds until the window's on_destroy.
  WindowEntry* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // The window with its frame, in GDK's (logical) pixels: the frame of a mapped
  // window (read once after each change, see WindowEntry::frame), else the
  // position and size it will be shown with.
  static GdkRectangle outer_rect(WindowEntry& w) {
    GdkRectangle r{};
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && gtk_widget_get_mapped(w.window)) {
      if (!w.frame) {
        gdk_window_get_frame_extents(gw, &r);
        w.frame = r;
      }
      r = *w.frame;
    } else {
      // Not cached: these values are no frame, and the first query after mapping has to ask the X
      // server.
      gtk_window_get_position(GTK_WINDOW(w.window), &r.x, &r.y);
      gtk_window_get_size(GTK_WINDOW(w.window), &r.width, &r.height);
    }
    return r;
  }

  static desktop::Monitor to_monitor(GdkMonitor* m) {
    desktop::Monitor out;
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    // Both rectangles scale by the same factor: 1920 by 1080 logical pixels at scale 2 become 3840
    // by 2160.
    auto phys = [scale](const GdkRectangle& r) {
      return desktop::PhysicalRect{r.x * scale, r.y * scale, static_cast<uint32_t>(r.width * scale),
                                   static_cast<uint32_t>(r.height * scale)};
    };
    out.bounds = phys(g);
    out.work_area = phys(wa);
    out.scale_factor = scale;
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    return out;
  }

  // Runs `script` in one window's page (or every page when `label` is empty), on the main thread.
  DesktopResult<void> post_script_to(std::optional<std::string> label, std::string script) {
    // On the main thread the script is handed to WebKit at once, from other threads it is posted.
    // Success means handed over, not executed: the script's own result and errors are not
    // collected.
    if (exec_.is_main_thread() && quitting_) return unexpected(std::string(desktop::kShuttingDown));
    if (label && !has_window(*label)) return unexpected(not_found(*label));
    // The job holds its own strings, as the caller's may be gone when it runs, and it looks
    // through windows_ again: a window closed since the check is passed over.
    auto job = [this, label = std::move(label), script = std::move(script)] {
      for (auto& [l, w] : windows_)
        if (!label || l == *label)
          webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
    };
    if (exec_.is_main_thread()) {
      job();
      return {};
    }
    if (!exec_.post(std::move(job))) return unexpected(std::string(desktop::kShuttingDown));
    return {};
  }

  DesktopResult<void> create_window_now(const desktop::WindowConfig& config);
  void deliver_answer(const std::string& label, uint64_t id, bool ok, const json& value);
  void desktop_command(WindowEntry& w, const desktop::CommandRequest& request);
  void autostart_command(const std::string& cmd, desktop::Responder& responder);
  // Every window's icon, from the configured PNG. Main thread.
  void set_default_icon() {
    if (config_.icon_png.empty()) return;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    GError* raw = nullptr;
    const bool wrote = gdk_pixbuf_loader_write(loader.get(), config_.icon_png.data(), config_.icon_png.size(), &raw);
    GErrorPtr err(raw);
    raw = nullptr;
    // Closed in every case (a loader must be closed before it goes).
    const bool closed = gdk_pixbuf_loader_close(loader.get(), wrote ? &raw : nullptr);
    if (raw) err.reset(raw);
    // A bad icon costs a warning and nothing more; the program starts without it.
    if (!wrote || !closed || !gdk_pixbuf_loader_get_pixbuf(loader.get())) {
      log_.warn(std::string("window icon: ") + (err ? err->message : "not a PNG"));
      return;
    }
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }
  void shut_down_windows();
  // An error that ends the program: on stderr, where whoever started it looks, and in the log.
  void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    log_.error(message);
  }

  desktop::DesktopConfig config_;
  core::Logger log_;
  desktop::StateRegistry states_;
  MainExecutor exec_;
  GMainLoop* loop_;
  // Only its lifetime counts: responders hold it weakly to learn whether the desktop still exists.
  std::shared_ptr<int> alive_;
  // Atomic because on_main() reads it on the calling thread, whichever that is.
  std::atomic<bool> quitting_{false};
  std::atomic<bool> restart_{false};
  std::atomic<int> exit_code_{0};
  // Set later than quitting_, when the windows are about to be destroyed; from then on window
  // events and page messages are cut off and permissions denied. Main thread only, hence not
  // atomic.
  bool shutting_down_ = false;
  // Null when the single-instance check failed; later starts are not received then.
  std::unique_ptr<SingleInstance> instance_;
  std::vector<guint> signal_watches_;
  std::unique_ptr<X11GlobalShortcuts> shortcuts_;
  UnavailableShortcuts unavailable_shortcuts_;
  // GTK holds the addresses of the entries as callback data, so they sit behind unique_ptr. An
  // entry leaves the map through on_destroy, not by a direct erase.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  // The files the pages may load, and where they are served (none: the
  // server did not start, and no local file loads).
  std::shared_ptr<desktop::LocalFileScope> local_files_ = std::make_shared<desktop::LocalFileScope>();
  std::unique_ptr<LocalFileServer> file_server_;
};

// ---- GTK and WebKit callbacks

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const auto& assets = current_assets();
  std::optional<desktop::Asset> asset;
  std::string path;
  if (is_own_uri(uri) && assets) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // Asset names have no leading slash: /js/app.js is looked up as js/app.js, and / or an empty
    // path as index.html.
    path = raw && *raw == '/' ? raw + 1 : (raw ? raw : "");
    if (path.empty()) path = "index.html";
    asset = assets->find(path);
  }
  if (!asset) {
    // A miss has to be answered too, because WebKit leaves the request open until it is finished.
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const gsize size = asset->bytes.size();
  // g_bytes_new copies the data, so the stream can be read after asset is gone. The stream keeps
  // its own reference to the bytes, and WebKit one to the stream; ours are given back here.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), asset->content_type.c_str());
}

void script_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages are JSON text; a value of another type is dropped without an answer.
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  w->owner->on_page_message(*w, text.get());
}

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  return w->owner->on_delete(*w);
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  // The entry is freed when this returns, so nothing may use w after it.
  w->owner->on_destroy(*w);
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return static_cast<WindowEntry*>(data)->owner->on_policy(decision, type);
}

void drag_data_received_cb(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->owner->on_drop(*w, selection, x, y);
}

// Motion and leave only report the hover; WebKit's own handlers still run.
gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->owner->on_drag_hover(*w, true);
  return FALSE;
}

void drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->owner->on_drag_hover(*w, false);
}

gboolean permission_request_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  return w->owner->on_permission_request(*w, request);
}

// Always handled here: WebKit's own way of showing it is never used.
gboolean show_notification_cb(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->owner->on_show_notification(*w, notification);
  return TRUE;
}

// Whatever may move the window or change its frame: its cached frame is read
// again on the next query. Of the property changes only the frame extents
// matter (others, such as the user time, change with every click).
gboolean geometry_event_cb(GtkWidget*, GdkEvent* event, gpointer data) {
  if (event->type == GDK_PROPERTY_NOTIFY) {
    static const GdkAtom frame_extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
    if (event->property.atom != frame_extents) return FALSE;
  }
  // Only marks the cache as stale; the round trips wait for a query, so a stream of configure
  // events during a move costs none. FALSE leaves the event to the other handlers.
  static_cast<WindowEntry*>(data)->frame.reset();
  return FALSE;
}

// Sees raw X events before GDK translates them. One that on_x_event claims is removed, so GDK does
// not handle it a second time.
GdkFilterReturn x_event_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  return static_cast<GtkDesktop*>(data)->on_x_event(static_cast<XEvent*>(xevent)) ? GDK_FILTER_REMOVE
                                                                                 : GDK_FILTER_CONTINUE;
}

// volatile sig_atomic_t is a type that a signal handler may write. 0 means that none came, as no
// signal has that number; a second signal replaces the first.
volatile std::sig_atomic_t held_signal = 0;

void note_ending_signal(int sig) { held_signal = sig; }

gboolean signal_cb(gpointer data) {
  // Called from the main loop and not in signal context, so exit() may use GLib freely. The source
  // is kept, because shut_down_windows() removes it by its id.
  static_cast<GtkDesktop*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

// The one web context of all windows, made on the first call: its website
// data (the pages' local storage, shared by every window and kept across
// starts) under `website_data` when given, else where WebKit keeps it by
// default; the preferred languages of the locale environment (English when it
// names none). The scheme of
// the embedded pages is registered on it. Main thread.
WebKitWebContext* web_context(const std::optional<std::filesystem::path>& website_data = std::nullopt) {
  // The initialiser runs once: website_data counts on the first call only, which is why run()
  // calls this before it makes a window.
  static WebKitWebContext* ctx = [&] {
    WebKitWebContext* made = nullptr;
    if (website_data) {
      const std::string data = website_data->string();
      const std::string cache = (*website_data / "cache").string();
      GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
      made = webkit_web_context_new_with_website_data_manager(manager.get());
    } else {
      made = webkit_web_context_get_default();
    }
    const auto langs = preferred_languages([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
    // raw borrows the text of langs, which must stay alive until the call below, and ends in the
    // null pointer that closes a GLib string list.
    std::vector<const char*> raw;
    for (const auto& l : langs) raw.push_back(l.c_str());
    if (raw.empty()) raw.push_back(kFallbackLanguage);
    raw.push_back(nullptr);
    webkit_web_context_set_preferred_languages(made, raw.data());
    const std::string scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(made, scheme.c_str(), scheme_request_cb, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    // A custom scheme has neither property by default: secure avoids mixed-content blocking, and
    // CORS-enabled permits CORS requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return made;
  }();
  return ctx;
}

// ---- GtkDesktop

int GtkDesktop::run() {
  exec_.attach();
  // Comes before GTK, so that a second start can hand over its arguments and leave without opening
  // a display. An instance that does not answer ends this start with 1, another failure only
  // warns, and a completed hand-over ends it with 0.
  auto acquired = SingleInstance::acquire(config_.identifier, config_.args);
  if (!acquired && acquired.error().kind == InstanceError::Kind::unanswered) {
    fatal(acquired.error().message + "; not starting a second " + config_.product_name);
    return 1;
  }
  if (!acquired) {
    log_.warn(acquired.error().message + "; going on without single-instance check");
  } else if (acquired->first == SingleInstance::Outcome::handed_over) {
    return 0;
  } else {
    instance_ = std::move(acquired->second);
  }

  // Has to come before GTK is initialised. The global shortcuts and the event filter work on an
  // Xlib display, which a Wayland backend would not give.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while building " + config_.product_name + ": cannot open the X display (is DISPLAY set?)");
    instance_.reset();
    return 101;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) {
    fatal("error while building " + config_.product_name + ": an X11 display is needed");
    instance_.reset();
    return 101;
  }

  current_assets() = config_.assets;
  // Started before the windows, because create_window_now() writes the server's base address into
  // each bridge script. On failure the base stays empty and the program goes on.
  if (auto server = LocalFileServer::start(local_files_, page_origin(), config_.log)) file_server_ = std::move(*server);
  else log_.warn("local files cannot be served: " + server.error());
  std::optional<std::filesystem::path> website_data;
  if (auto d = data_dir()) website_data = *d / "webkit";
  else log_.warn("no data directory (" + d.error() + "): website data stays where WebKit keeps it");
  (void)web_context(website_data);
  set_default_icon();
  // quitting_ is tested in the callback, so a shortcut pressed after exit() no longer reaches the
  // program.
  shortcuts_ = std::make_unique<X11GlobalShortcuts>(
      gdk_x11_display_get_xdisplay(display), [this](const desktop::Accelerator& acc, desktop::ShortcutState state) {
        if (config_.on_global_shortcut && !quitting_) config_.on_global_shortcut(*this, acc, state);
      });
  // The null window lets the filter see X events that no window of ours receives, such as keys
  // grabbed on the root window.
  gdk_window_add_filter(nullptr, x_event_filter, this);
  if (instance_) receive_second_starts();
  // The session ending (SIGTERM, SIGHUP) or Ctrl+C ends the program in order.
  // One that came while the program was starting was only noted: it is
  // handled now.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_watches_.push_back(g_unix_signal_add(sig, signal_cb, this));
  // GLib's handlers have now replaced those of hold_ending_signals(), so the raised signal becomes
  // a main-loop event. The windows and setup still come first; then signal_cb ends the program as
  // usual.
  if (const int early = held_signal; early != 0) ::raise(early);

  for (const auto& w : config_.windows) {
    if (auto made = create_window_now(w); !made) {
      fatal("error while building " + config_.product_name + ": window " + w.label + ": " + made.error());
      // This does not leave run(): it sets the code, and setup and the main loop are skipped while
      // the teardown still runs.
      exit(101);
    }
  }

  if (!quitting_ && config_.setup) {
    auto setup = config_.setup(*this);
    if (!setup) {
      fatal("Failed to setup app: " + setup.error());
      exit(101);
    }
  }
  // A quit before the loop runs is not remembered by GLib, so entering after an early exit() would
  // not return.
  if (!quitting_) g_main_loop_run(loop_);

  quitting_ = true;
  exec_.shut_down();
  shut_down_windows();
  return exit_code_;
}

// The order matters: shortcuts, signals and the instance stop first, then the windows go, and last
// what the pages load from. shutting_down_ comes before all of it, so that on_delete and
// on_destroy no longer call the program.
void GtkDesktop::shut_down_windows() {
  shutting_down_ = true;
  gdk_window_remove_filter(nullptr, x_event_filter, this);
  if (shortcuts_) shortcuts_->clear();
  for (guint id : signal_watches_) g_source_remove(id);
  signal_watches_.clear();
  instance_.reset();
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);  // destroy_cb erases
  // Let WebKit finish tearing the pages down.
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Requests may still sit in Xlib's output buffer, and the main loop no longer runs to send them.
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  // Kept until the pages are gone, since requests may still arrive while they close.
  current_assets().reset();
  file_server_.reset();
}

// Keeps GTK's order of needs: visual and view properties before anything is realised, signals
// before the page loads, showing last. The label checks come before the first widget, so a refusal
// leaves nothing to undo.
DesktopResult<void> GtkDesktop::create_window_now(const desktop::WindowConfig& c) {
  if (c.label.empty()) return unexpected(std::string("a window needs a label"));
  if (find(c.label)) return unexpected("a window labelled " + c.label + " already exists");
  auto entry = std::make_unique<WindowEntry>();
  // Stays valid after entry is moved into the map, as the heap object does not move.
  WindowEntry* w = entry.get();
  w->owner = this;
  w->config = c;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_decorated(win, c.decorated);
  const int width = static_cast<int>(std::lround(c.size.width));
  const int height = static_cast<int>(std::lround(c.size.height));
  // The default size serves only a window that can be resized; GTK gives the others the size they
  // request.
  if (c.resizable) {
    gtk_window_set_default_size(win, width, height);
  } else {
    gtk_widget_set_size_request(w->window, width, height);
  }
  gtk_window_set_resizable(win, c.resizable);
  if (c.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(c.min_size->width));
    geometry.min_height = static_cast<int>(std::lround(c.min_size->height));
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (c.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  if (c.all_workspaces) gtk_window_stick(win);
  gtk_window_set_focus_on_map(win, c.focus);
  gtk_window_set_deletable(win, c.closable);
  // Not maximizable: GTK has no switch for it; a window that cannot be
  // resized is not maximized by the window managers.
  if (c.transparent) {
    // The visual must be chosen before the window is realised. Where the screen has no RGBA
    // visual, the window keeps the default one and stays opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
      gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }

  w->content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can slip through in between. The
  // detail after the colons has to equal the registered name.
  g_signal_connect(w->content, "script-message-received::omvi", G_CALLBACK(script_message_cb), w);
  webkit_user_content_manager_register_script_message_handler(w->content, "omvi");
  // Injected at document start, so the bridge exists before the page's own scripts run; only the
  // top frame gets it, not its iframes.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(config_.version, file_server_ ? file_server_->base() : std::string()).c_str(),
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);

  // The autoplay policy is fixed when the view is made.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", c.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  // These three properties can be given only at construction, hence g_object_new.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                         "user-content-manager", w->content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (c.transparent) {
    // The view paints its own background over the window's, so it needs alpha 0 too.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy_cb), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(permission_request_cb), w);
  g_signal_connect(w->view, "show-notification", G_CALLBACK(show_notification_cb), w);
  // Without file_drop WebKit alone handles drags, and the page gets no hover or drop event from
  // here.
  if (c.file_drop) {
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(drag_data_received_cb), w);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(drag_motion_cb), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(drag_leave_cb), w);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  // GDK delivers only the events a widget selects: without the property mask, changed frame
  // extents might not reach geometry_event_cb.
  gtk_widget_add_events(w->window, GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
  for (const char* signal : {"configure-event", "map-event", "unmap-event", "window-state-event", "property-notify-event"})
    g_signal_connect(win, signal, G_CALLBACK(geometry_event_cb), w);
  g_signal_connect(win, "delete-event", G_CALLBACK(delete_event_cb), w);
  g_signal_connect(win, "destroy", G_CALLBACK(destroy_cb), w);

  // In the map before the load and the show, since callbacks from either may look the window up by
  // its label.
  windows_.emplace(c.label, std::move(entry));
  const std::string uri = page_origin() + "/" + c.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (c.visible) gtk_widget_show(w->window);
  return {};
}

gboolean GtkDesktop::on_delete(WindowEntry& w) {
  // FALSE lets the close go ahead: without a handler, and during teardown, nothing holds a window
  // back. A handler objects by setting prevent_close in the event it is given.
  if (shutting_down_ || !config_.on_window_event) return FALSE;
  desktop::WindowEvent event{desktop::WindowEventKind::close_requested, w.config.label};
  config_.on_window_event(*this, event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkDesktop::on_destroy(WindowEntry& w) {
  const std::string label = w.config.label;
  // WebKit may keep the content manager or the view alive longer than the entry; a late signal
  // would then carry a dangling pointer.
  g_signal_handlers_disconnect_by_data(w.content, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_object_unref(w.content);
  // Taken out before the event is sent: the handler no longer finds the label and may create a new
  // window under it. node keeps w valid until the end.
  auto node = windows_.extract(label);  // freed when this function returns
  if (!shutting_down_ && config_.on_window_event) {
    desktop::WindowEvent event{desktop::WindowEventKind::destroyed, label};
    config_.on_window_event(*this, event);
  }
}

gboolean GtkDesktop::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A response decision is of another class, so the cast below would be wrong for it; WebKit
  // decides those itself.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // Only navigation within our own origin, and to the two blank documents, may go on. A request
  // for a new window is ignored even for an own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (own_page(uri) || uri == "about:blank" || uri == "about:srcdoc"))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  // A link the user followed to the web opens in the browser instead.
  if ((starts_with(uri, "https://") || starts_with(uri, "http://")) &&
      webkit_navigation_action_is_user_gesture(action))
    (void)open_uri(uri);
  return TRUE;
}

gboolean GtkDesktop::on_permission_request(WindowEntry& w, WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: denied
  // The page shown now is judged, not the window alone: a view may have no URI yet, and a foreign
  // page is denied. Both config hooks have to be set as well.
  const char* page_uri = webkit_web_view_get_uri(w.view);
  const bool granted = page_uri && own_page(page_uri) && !shutting_down_ && config_.on_page_notification &&
                       config_.allow && config_.allow(w.config.label, "notification:request-permission");
  granted ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
  return TRUE;
}

void GtkDesktop::on_show_notification(WindowEntry& w, WebKitNotification* notification) {
  const char* page_uri = webkit_web_view_get_uri(w.view);
  // Tested for each notification, under another permission than the request: an earlier grant is
  // not enough once the page or the allowance has changed.
  const bool allowed = page_uri && own_page(page_uri) && !shutting_down_ && !quitting_ &&
                       config_.on_page_notification && config_.allow &&
                       config_.allow(w.config.label, "notification:notify");
  if (!allowed) {
    log_.warn("a notification of the " + w.config.label + " window was refused");
    webkit_notification_close(notification);  // the page sees it closed
    return;
  }
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  config_.on_page_notification(*this, w.config.label, desktop::PageNotification{title ? title : "", body ? body : ""});
}

void GtkDesktop::open_file_dialog(WindowEntry& w, const json& args, const std::shared_ptr<desktop::Responder>& responder) {
  // Wrong types are not refused: a title of 5 gives Open, a filter that is no object gives none,
  // and extensions that are not strings are left out.
  const std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>() : "Open";
  std::optional<FileFilter> filter;
  if (args.contains("filter") && args["filter"].is_object()) {
    const json& f = args["filter"];
    filter.emplace();
    if (f.contains("name") && f["name"].is_string()) filter->name = f["name"].get<std::string>();
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter->extensions.push_back(e.get<std::string>());
  }
  // The callback keeps the responder alive; a missing path is answered with null, not with an
  // error.
  show_open_file_dialog(GTK_WINDOW(w.window), title, filter, [responder](std::optional<std::string> path) {
    responder->resolve(path ? json(*path) : json(nullptr));
  });
}

void GtkDesktop::on_drag_hover(WindowEntry& w, bool inside) {
  // drag-motion fires again with every pointer step, and only a change passes: ten motions and a
  // leave give one enter and one leave.
  if (w.drag_inside == inside) return;
  w.drag_inside = inside;
  (void)emit_to(w.config.label, desktop::kDropEvent, drag_hover_payload(inside));
}

void GtkDesktop::on_drop(WindowEntry& w, GtkSelectionData* selection, int x, int y) {
  // Reset without a report, so the next hover begins with a new enter.
  w.drag_inside = false;
  // Null when the dragged data is no URI list, such as plain text.
  GStrv raw = gtk_selection_data_get_uris(selection);
  if (!raw) return;
  std::vector<std::string> uris;
  for (GStrv u = raw; *u; ++u) uris.emplace_back(*u);
  g_strfreev(raw);
  if (auto payload = dropped_files_payload(uris, x, y)) (void)emit_to(w.config.label, desktop::kDropEvent, *payload);
}

void GtkDesktop::on_page_message(WindowEntry& w, const char* text) {
  // Only our own pages talk to the program.
  const char* page_uri = webkit_web_view_get_uri(w.view);
  // Tested for each message, because the view may have moved to another page since the last one.
  // Nothing is answered, as the answer would go to that page.
  if (!page_uri || !own_page(page_uri) || shutting_down_) return;
  core::JsonReadOptions options;
  options.max_depth = desktop::kPageJsonMaxDepth;
  auto read = core::parse_json(text, options);
  if (!read) return;  // not a message of our bridge script
  const json& envelope = *read;
  // Without a usable id there is nothing to answer to, so such messages end silently: an id of -1
  // or 1.5 is refused, as is a cmd that is no string.
  if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_number_unsigned() ||
      !envelope.contains("cmd") || !envelope["cmd"].is_string())
    return;
  const uint64_t id = envelope["id"].get<uint64_t>();
  const std::string cmd = envelope["cmd"].get<std::string>();
  const std::string label = w.config.label;
  std::weak_ptr<int> alive = alive_;
  // Holds the label and id, not w: the answer may come long after the window has closed, and
  // post_script_to then finds no such label and runs nothing.
  auto responder = std::make_shared<desktop::Responder>(cmd, [this, alive, label, id](bool ok, json value) {
    if (alive.lock()) deliver_answer(label, id, ok, value);
  });

  desktop::CommandRequest request;
  request.id = id;
  request.name = cmd;
  request.window = label;
  request.responder = responder;
  // args is JSON text inside the JSON envelope and is parsed on its own. A failure does not end
  // the request: it travels in payload_error, so the code that handles the command can reject it.
  if (envelope.contains("args") && envelope["args"].is_string()) {
    auto parsed = desktop::parse_command_args(envelope["args"].get<std::string>());
    if (!parsed) {
      request.payload_error = parsed.error();
    } else {
      request.payload = std::move(*parsed);
    }
  }

  // A dot in the name marks the desktop's own commands, and desktop_command rejects those it does
  // not know; the rest go to on_command.
  if (cmd.find('.') != std::string::npos) {
    desktop_command(w, request);
    return;
  }
  // request is moved away here, so the reject below uses the separate responder. A missing handler
  // and one that returns false are answered alike.
  const bool handled = config_.on_command && config_.on_command(*this, std::move(request));
  if (!handled) responder->reject("Command " + cmd + " not found");
}

// Checks in a fixed order, each ending in a reject: unknown name, permission of the window,
// unreadable arguments. A window without permission gets that answer whatever its arguments are.
void GtkDesktop::desktop_command(WindowEntry& w, const desktop::CommandRequest& request) {
  struct Known {
    std::string_view command;
    const char* permission;
  };
  // A command missing from this table is refused, so a new one needs a row here and a branch
  // below; without the branch it would fall through to the window drag.
  static constexpr Known kKnown[] = {
      {desktop::kEmitCommand, "event:emit"},
      {desktop::kStartDraggingCommand, "window:start-dragging"},
      {desktop::kOpenFileCommand, "dialog:open"},
      {desktop::kMessageCommand, "dialog:message"},
      {desktop::kAutostartEnableCommand, "autostart:enable"},
      {desktop::kAutostartDisableCommand, "autostart:disable"},
      {desktop::kAutostartIsEnabledCommand, "autostart:is-enabled"},
  };
  const std::string& cmd = request.name;
  const auto& responder = request.responder;
  const Known* known = nullptr;
  for (const auto& k : kKnown)
    if (cmd == k.command) known = &k;
  if (!known) {
    responder->reject("Command " + cmd + " not found");
    return;
  }
  if (!config_.allow || !config_.allow(w.config.label, known->permission)) {
    responder->reject(std::string(known->permission) + " not allowed on window " + w.config.label);
    return;
  }
  if (request.payload_error) {
    responder->reject("invalid args for command `" + cmd + "`: " + *request.payload_error);
    return;
  }
  const json& args = request.payload;
  if (cmd == desktop::kEmitCommand) {
    if (!args.contains("event") || !args["event"].is_string()) {
      responder->reject("invalid args `event` for command `" + cmd + "`: command " + cmd +
                        " missing required key event");
      return;
    }
    // Goes to every window, the sender included; an absent payload is sent as null.
    auto sent = emit(args["event"].get<std::string>(), args.value("payload", json()));
    sent ? responder->resolve(nullptr) : responder->reject(sent.error());
    return;
  }
  if (cmd == desktop::kOpenFileCommand) {
    open_file_dialog(w, args, responder);
    return;
  }
  if (cmd == desktop::kMessageCommand) {
    show_message_box(GTK_WINDOW(w.window), message_box_from_args(args), [responder](bool ok) { responder->resolve(ok); });
    return;
  }
  if (cmd == desktop::kAutostartEnableCommand || cmd == desktop::kAutostartDisableCommand ||
      cmd == desktop::kAutostartIsEnabledCommand) {
    autostart_command(cmd, *responder);
    return;
  }
  // window.startDragging: move the window with the pointer, as a press on a drag region does.
  GdkDisplay* d = gtk_widget_get_display(w.window);
  // The page's message carries no button event, so the pointer position, button 1 and the current
  // time are supplied here in its place.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  w.frame.reset();
  responder->resolve(nullptr);
}

void GtkDesktop::autostart_command(const std::string& cmd, desktop::Responder& responder) {
  // All three commands need the configured autostart object; without it even the question whether
  // it is enabled is rejected.
  if (!config_.autostart) {
    responder.reject("start at login is not available");
    return;
  }
  if (cmd == desktop::kAutostartIsEnabledCommand) {
    auto on = config_.autostart->is_enabled();
    on ? responder.resolve(*on) : responder.reject(on.error());
    return;
  }
  auto done = cmd == desktop::kAutostartEnableCommand ? config_.autostart->enable() : config_.autostart->disable();
  done ? responder.resolve(nullptr) : responder.reject(done.error());
}

// Works from a worker thread too, as post_script_to posts from there. Its result is ignored: a
// window that has closed has nobody left to answer.
void GtkDesktop::deliver_answer(const std::string& label, uint64_t id, bool ok, const json& value) {
  // For id 7, success and value 3 the page runs _answer(7,true,3) on the bridge object.
  std::string script = "window.__OMVI__&&window.__OMVI__._answer(" + std::to_string(id) + "," +
                       (ok ? "true" : "false") + "," + js_value(value) + ")";
  (void)post_script_to(label, std::move(script));
}

}  // namespace

// Makes the object and its loop only; GTK and the display wait for run().
std::unique_ptr<desktop::Desktop> make_gtk_desktop(desktop::DesktopConfig config) {
  return std::make_unique<GtkDesktop>(std::move(config));
}

// For the time before run(): an ending signal is noted and not acted on, so the start can finish,
// and SA_RESTART lets interrupted system calls resume. Called after run() has installed GLib's
// handlers, it would replace them.
void hold_ending_signals() {
  struct sigaction noting {};
  noting.sa_handler = note_ending_signal;
  sigemptyset(&noting.sa_mask);
  noting.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &noting, nullptr);
}

}  // namespace omvi::platform::gtk
