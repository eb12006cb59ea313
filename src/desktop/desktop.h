// The application handle: everything the program asks of the desktop. The
// realisation over GTK 3, WebKitGTK 4.1 and X11 is platform/gtk.
//
// Threads: every method may be called from any thread unless it says "main
// thread". Window methods called off the main thread are carried over to it
// and wait there (a bounded wait for the main thread to take them up); they
// fail at once with kShuttingDown once the program quits.
// Window operations on a label that has no window fail with "window not found: LABEL".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/result.h"
#include "desktop/accelerator.h"
#include "desktop/asset_source.h"
#include "desktop/command_request.h"
#include "desktop/geometry.h"
#include "desktop/local_files.h"
#include "desktop/seams.h"
#include "desktop/state_registry.h"
#include "desktop/window_config.h"

namespace omvi::desktop {

template <typename T>
using DesktopResult = Result<T, std::string>;

inline constexpr std::string_view kShuttingDown = "the application is shutting down";

// The event sent to a window's page when files are dragged over or dropped on it:
// {phase: "enter"} and {phase: "leave"} while a drag hovers, then
// {phase: "drop", paths: [absolute paths], position: {x, y}} (position in logical pixels of the window).
inline constexpr std::string_view kDropEvent = "window://drop";

// The desktop layer's own page commands, behind window.__OMVI__.emit() and
// startDragging(). Their names have a dot; the program's commands never do, so
// a dotted name the desktop layer does not know is "not found" there and never
// reaches on_command.
inline constexpr std::string_view kEmitCommand = "event.emit";  // {event, payload}: to every window
inline constexpr std::string_view kStartDraggingCommand = "window.startDragging";  // {}: move with the pointer
// {title, filter: {name, extensions: ["mp3", ...]}}: the desktop's dialog for
// opening one file; answers its path, or null when cancelled.
inline constexpr std::string_view kOpenFileCommand = "dialog.open";
// {title, message, kind: "info" | "warning" | "error", buttons: "Ok" | "OkCancel" | "YesNo"}:
// the desktop's message box, not blocking the loop; answers true when the
// user chose OK or Yes, false when Cancel, No or the window's close.
inline constexpr std::string_view kMessageCommand = "dialog.message";
// {}: start at login (the Autostart of DesktopConfig). Enable and disable
// answer null; isEnabled answers whether the program starts at login.
inline constexpr std::string_view kAutostartEnableCommand = "autostart.enable";
inline constexpr std::string_view kAutostartDisableCommand = "autostart.disable";
inline constexpr std::string_view kAutostartIsEnabledCommand = "autostart.isEnabled";

// A notification a page shows through the web Notification API.
struct PageNotification {
  std::string title;
  std::string body;
};

enum class WindowEventKind { close_requested, destroyed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  // For close_requested: set by a handler to keep the window.
  bool prevent_close = false;
};

enum class ShortcutState { pressed, released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Main thread. Grabs the combination for the whole desktop. Fails when
  // another program holds it ("the shortcut is held by another program") or
  // when the key does not exist on this keyboard.
  virtual DesktopResult<void> register_shortcut(const Accelerator& accelerator) = 0;
  // Main thread. Fails when it was not registered.
  virtual DesktopResult<void> unregister_shortcut(const Accelerator& accelerator) = 0;
  // Main thread.
  virtual bool is_registered(const Accelerator& accelerator) const = 0;
};

class Desktop;

// What the program installs before the event loop starts.
struct DesktopConfig {
  std::string identifier;  // "com.ulmar.omvi": names the directories and the single-instance socket
  std::string product_name;
  std::string version;  // the program's version, given to the pages as window.__OMVI__.version
  std::vector<WindowConfig> windows;  // made hidden, in this order, before `setup` runs
  std::shared_ptr<const AssetSource> assets;
  std::vector<std::string> args;  // command line without the program path
  // Where pages come from: empty for the asset scheme (the embedded pages);
  // a development server's origin ("http://127.0.0.1:1420") in development
  // builds, whose pages then count as the program's own.
  std::string page_origin;
  // The windows' icon (PNG bytes); empty: none.
  std::vector<unsigned char> icon_png;
  // What the start-at-login page commands act on; none: they fail.
  std::shared_ptr<Autostart> autostart;
  // Where the desktop reports what goes wrong ("desktop: ..."); must outlive
  // the desktop. None: nothing is logged.
  core::LogSink* log = nullptr;

  // Main thread: a second start handed over its arguments and working directory.
  std::function<void(Desktop&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Main thread: every press and release of every registered shortcut.
  std::function<void(Desktop&, const Accelerator&, ShortcutState)> on_global_shortcut;
  // Main thread, once, when the loop runs and the windows exist. An error ends the program.
  std::function<Result<void, std::string>(Desktop&)> setup;
  // Main thread: every event of every window.
  std::function<void(Desktop&, WindowEvent&)> on_window_event;
  // Main thread: every command of every page. Returns true when it took the
  // request (and will answer it); false leaves the request to be rejected as
  // "Command NAME not found".
  std::function<bool(Desktop&, CommandRequest&&)> on_command;
  // Main thread: a page of ours in window `label` shows a web Notification;
  // the window has the permission "notification:notify". Must not wait on
  // the notification server. None: pages cannot show notifications (their
  // Notification.requestPermission() answers "denied").
  std::function<void(Desktop&, std::string_view label, PageNotification)> on_page_notification;
  // Whether a window may use one of the desktop layer's own page commands, by
  // the permission each needs: kEmitCommand "event:emit", kStartDraggingCommand
  // "window:start-dragging", kOpenFileCommand "dialog:open", kMessageCommand
  // "dialog:message", the start-at-login commands "autostart:enable",
  // "autostart:disable", "autostart:is-enabled"; and of the web Notification
  // API: "notification:request-permission" to be granted it,
  // "notification:notify" to show one. The program's commands are not checked.
  std::function<bool(std::string_view label, std::string_view permission)> allow;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- life cycle
  // Main thread, once: runs the event loop until exit() and returns the exit
  // code. Returns 0 at once, without opening a window, when another instance
  // runs (it has been handed this start's arguments).
  virtual int run() = 0;
  // Ends the event loop with `code`. Any thread.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the program again once it has shut down.
  virtual void restart() = 0;
  virtual bool restart_requested() const = 0;
  virtual bool is_quitting() const = 0;

  // ---- main thread
  virtual bool is_main_thread() const = 0;
  // Queues `job` for the main thread; false (job dropped) once quitting.
  virtual bool post(std::function<void()> job) = 0;
  // Runs `job` on the main thread and waits for it (at once when called there).
  // False when it did not run: the program is quitting, or quit while waiting,
  // or the main thread did not take it up within a bounded wait (it then never runs).
  virtual bool run_on_main(std::function<void()> job) = 0;

  virtual StateRegistry& states() = 0;

  // ---- paths ($XDG_CONFIG_HOME/<identifier>, $XDG_DATA_HOME/<identifier>)
  virtual DesktopResult<std::filesystem::path> config_dir() const = 0;
  virtual DesktopResult<std::filesystem::path> data_dir() const = 0;

  // ---- windows
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // Makes a window at run time (hidden unless config.visible).
  virtual DesktopResult<void> create_window(const WindowConfig& config) = 0;
  virtual DesktopResult<void> close_window(std::string_view label) = 0;
  virtual DesktopResult<bool> is_visible(std::string_view label) = 0;
  virtual DesktopResult<void> show(std::string_view label) = 0;
  virtual DesktopResult<void> hide(std::string_view label) = 0;
  virtual DesktopResult<void> focus(std::string_view label) = 0;
  virtual DesktopResult<void> unminimize(std::string_view label) = 0;
  virtual DesktopResult<void> set_always_on_top(std::string_view label, bool on) = 0;
  virtual DesktopResult<void> set_focusable(std::string_view label, bool on) = 0;
  // On: pointer events pass through the window to whatever lies below it (an
  // empty input shape); off: the window takes them again.
  virtual DesktopResult<void> set_ignore_cursor_events(std::string_view label, bool on) = 0;
  virtual DesktopResult<double> scale_factor(std::string_view label) = 0;
  virtual DesktopResult<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual DesktopResult<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual DesktopResult<PhysicalSize> inner_size(std::string_view label) = 0;
  virtual DesktopResult<void> set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual DesktopResult<void> set_logical_position(std::string_view label, LogicalPosition position) = 0;
  virtual DesktopResult<void> set_size(std::string_view label, LogicalSize size) = 0;

  // ---- monitors and pointer
  virtual DesktopResult<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual DesktopResult<std::optional<Monitor>> primary_monitor() = 0;
  virtual DesktopResult<std::vector<Monitor>> monitors() = 0;
  virtual DesktopResult<PhysicalPosition> cursor_position() = 0;

  // ---- events to pages
  virtual DesktopResult<void> emit(std::string_view event, const desktop::Json& payload) = 0;
  virtual DesktopResult<void> emit_to(std::string_view label, std::string_view event,
                                      const desktop::Json& payload) = 0;
  virtual DesktopResult<void> send_to_channel(const ChannelRef& channel, const desktop::Json& message) = 0;

  // ---- local files
  // Lets the pages load the file `path` through its local-file address
  // (local_file_url(path), the bridge's convertFileSrc), with byte ranges:
  // the one file, by this exact path; never a folder or a pattern. Nothing
  // is allowed at start, and a file stays allowed until the program ends.
  // Fails for an empty path. Any thread.
  virtual DesktopResult<void> allow_local_file(const std::string& path) = 0;

  // ---- shortcuts and the system
  virtual GlobalShortcuts& shortcuts() = 0;
  // Opens `uri` with the desktop's default handler (never through a shell).
  virtual DesktopResult<void> open_uri(std::string_view uri) = 0;
  // Opens the desktop's sound settings, where the microphone is chosen.
  virtual DesktopResult<void> open_sound_settings() = 0;
};

}  // namespace omvi::desktop
