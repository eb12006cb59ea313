// Small interface state of the shell shared by commands, the tray and the
// hover tracker: docking flags, the tab's last position and drag origin, the
// captions bar placement. Each value is an atomic or sits behind its own
// short-held lock; no lock is held during a window operation or an emission.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "desktop/desktop.h"

namespace omvi::shell {

struct ShellFlags {
  std::atomic<bool> dock_dragging{false};
  std::atomic<bool> panel_open{false};
  std::atomic<bool> tab_hint_pending{false};
  std::atomic<bool> captions_at_top{false};
  std::atomic<bool> app_ready_called{false};  // the main page said it is ready

  std::mutex tab_drag_origin_mutex;
  std::optional<desktop::LogicalPosition> tab_drag_origin;

  std::mutex last_tab_position_mutex;
  std::optional<desktop::LogicalPosition> last_tab_position;
};

// The window's outer position divided by its scale factor; none when either
// query fails.
std::optional<desktop::LogicalPosition> window_logical_position(desktop::Desktop& app, std::string_view label);

void store_tab_position(ShellFlags& flags, double x, double y);

// The marker file "tab-hint" in the configuration directory.
std::optional<std::filesystem::path> tab_hint_path(desktop::Desktop& app);

// When the tab hint is pending: clears the flag and deletes "tab-hint" (failures ignored).
void dismiss_tab_hint(desktop::Desktop& app, ShellFlags& flags);

// Hides the panel when it exists; then, always, clears panel_open and tells the tab.
void hide_panel_window(desktop::Desktop& app, ShellFlags& flags);

}  // namespace omvi::shell
