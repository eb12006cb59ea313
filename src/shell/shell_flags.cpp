#include "shell/shell_flags.h"

#include <system_error>

namespace omvi::shell {

std::optional<desktop::LogicalPosition> window_logical_position(desktop::Desktop& app, std::string_view label) {
  auto pos = app.outer_position(label);
  auto scale = app.scale_factor(label);
  if (!pos || !scale || *scale <= 0) return std::nullopt;
  return desktop::LogicalPosition{pos->x / *scale, pos->y / *scale};
}

void store_tab_position(ShellFlags& flags, double x, double y) {
  std::lock_guard lock(flags.last_tab_position_mutex);
  flags.last_tab_position = desktop::LogicalPosition{x, y};
}

std::optional<std::filesystem::path> tab_hint_path(desktop::Desktop& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "tab-hint";
}

void dismiss_tab_hint(desktop::Desktop& app, ShellFlags& flags) {
  if (!flags.tab_hint_pending.exchange(false)) return;
  if (auto path = tab_hint_path(app)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

void hide_panel_window(desktop::Desktop& app, ShellFlags& flags) {
  if (app.has_window("panel")) (void)app.hide("panel");
  flags.panel_open = false;
  (void)app.emit_to("tab", "tab://open", false);
  // The tray's panel item ("Show panel") is updated here once the tray exists.
}

}  // namespace omvi::shell
