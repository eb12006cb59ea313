/*
 * Finds the shell's clock and log among the managed states, with fallbacks, and looks after the
 * tab's logical position and the marker file of its hint.
 */
#include "shell/shell_flags.h"

#include <system_error>

namespace omvi::shell {

core::Clock& app_clock(desktop::Desktop& app) {
  if (auto clock = app.states().try_get<core::Clock*>(); clock && *clock) return **clock;
  return core::steady_clock();
}

core::LogSink& app_log(desktop::Desktop& app) {
  if (auto log = app.states().try_get<core::LogSink*>(); log && *log) return **log;
  return core::null_log_sink();
}

std::optional<desktop::LogicalPosition> window_logical_position(desktop::Desktop& app, std::string_view label) {
  auto pos = app.outer_position(label);
  auto scale = app.scale_factor(label);
  // A scale of zero or less gives none instead of a division by it. An outer x of 300 at scale 1.5
  // becomes 200.
  if (!pos || !scale || *scale <= 0) return std::nullopt;
  return desktop::LogicalPosition{pos->x / *scale, pos->y / *scale};
}

void store_tab_position(ShellFlags& flags, double x, double y) {
  flags.last_tab_position.set(desktop::LogicalPosition{x, y});
}

std::optional<std::filesystem::path> tab_hint_path(desktop::Desktop& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "tab-hint";
}

void dismiss_tab_hint(desktop::Desktop& app, ShellFlags& flags) {
  // The exchange reads and clears in one step, so of two callers at once only one goes on to
  // delete the file.
  if (!flags.tab_hint_pending.exchange(false)) return;
  if (auto path = tab_hint_path(app)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

}  // namespace omvi::shell
