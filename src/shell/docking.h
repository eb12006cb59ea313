// The tab and the panel: the tab's docking spot in "tab.json", the placement
// of the tab at the work area's edge and of the panel beside it, showing,
// hiding and toggling the panel, the tab and panel drags and drops.
//
// The geometry is pure functions over logical rectangles and monitor lists;
// the operations below them read the desktop and apply what those functions
// computed. All coordinates are logical pixels.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"
#include "shell/command_table.h"
#include "shell/shell_flags.h"

namespace omvi::shell {

struct LogicalRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LogicalRect&) const = default;
};

// The tab's docking spot: the edge it sits on and its height as a fraction of
// the work area's free height (0: top, 1: bottom).
struct Spot {
  Edge edge = Edge::right;
  double at = 0.42;
  bool operator==(const Spot&) const = default;
};

inline constexpr double kTabWidth = 36;
inline constexpr double kTabHeight = 76;
inline constexpr double kPanelWidth = 396;
inline constexpr double kPanelHeight = 680;
inline constexpr double kCardInset = 26;  // the panel's card lies this far inside its window (left, right, top)
inline constexpr double kCardWidth = kPanelWidth - 2 * kCardInset;
inline constexpr double kTabCardGap = 6;
inline constexpr double kEdgeGap = 6;
inline constexpr double kPanelCardMin = 80;
inline constexpr double kPanelCardMax = 680;
inline constexpr LogicalRect kFallbackWorkArea{0, 25, 1440, 875};
static_assert(kCardWidth == 344);

std::string_view edge_name(Edge edge);

// ---- "tab.json"
// Reads {"edge":..,"at":..} in any key order (other keys skipped) or
// [edge, at]; none for anything else. The range of at is not checked.
std::optional<Spot> parse_tab_spot(std::string_view text);
// {"edge":"right","at":0.42}: compact, at in its shortest exact form.
std::string format_tab_spot(const Spot& spot);

// ---- geometry
// A monitor's work area in logical pixels.
LogicalRect logical_work_area(const desktop::Monitor& monitor);
// The current monitor's work area, else the primary one's, else kFallbackWorkArea.
LogicalRect pick_work_area(const std::optional<desktop::Monitor>& current, const std::optional<desktop::Monitor>& primary);
// The work area of the first monitor whose whole area holds (x, y); none without one.
std::optional<LogicalRect> work_area_holding(const std::vector<desktop::Monitor>& monitors, double x, double y);
// Where the tab docks at `spot` (at clamped to 0..1).
desktop::LogicalPosition docked_tab_position(const Spot& spot, const LogicalRect& wa);
// The spot of a tab standing at `tab`: the nearer edge by its centre (the
// centre line itself counts as right) and its height; at is 0 when the work
// area is no taller than the tab.
Spot spot_of_tab(desktop::LogicalPosition tab, const LogicalRect& wa);
// The panel window's position beside the tab, its card kept inside the work area.
desktop::LogicalPosition panel_position(desktop::LogicalPosition tab, Edge edge, double card_height, const LogicalRect& wa);

// One step of a panel drag: the card wanted at `card` (top-left), clamped
// into `wa` (the work area under the card's centre).
struct PanelDragStep {
  desktop::LogicalPosition panel;  // the panel window's new position
  desktop::LogicalPosition tab;    // the tab's new position on the nearer edge
  Edge edge;
};
PanelDragStep panel_drag_step(desktop::LogicalPosition card, double card_height, const LogicalRect& wa);

// ---- operations (the desktop is asked on whatever thread calls; any thread)
std::optional<std::filesystem::path> tab_spot_path(desktop::Desktop& app);
Spot load_tab_spot(desktop::Desktop& app);
void save_tab_spot(desktop::Desktop& app, const Spot& spot);
LogicalRect current_work_area(desktop::Desktop& app, std::string_view label);
LogicalRect work_area_at(desktop::Desktop& app, std::string_view label, double x, double y);
void emit_edge(desktop::Desktop& app, std::string_view label, std::string_view event, Edge edge);
void dock_tab(desktop::Desktop& app);
void place_panel(desktop::Desktop& app);
void show_panel_window(desktop::Desktop& app, bool focus);
// Hides the panel when it exists; then, always, clears panel_open, tells the
// tab and sets the tray's panel item to "Show panel".
void hide_panel_window(desktop::Desktop& app, ShellFlags& flags);
void toggle_panel_window(desktop::Desktop& app);

// ---- commands (main thread)
CommandOutcome cmd_tab_drop(CommandCall& call);
CommandOutcome cmd_tab_shown(CommandCall& call);
CommandOutcome cmd_hint_edge(CommandCall& call);
CommandOutcome cmd_toggle_panel(CommandCall& call);
CommandOutcome cmd_show_panel(CommandCall& call);
CommandOutcome cmd_hide_panel(CommandCall& call);
CommandOutcome cmd_panel_drag_start(CommandCall& call);
CommandOutcome cmd_panel_drag(CommandCall& call);
CommandOutcome cmd_panel_drop(CommandCall& call);
CommandOutcome cmd_panel_resize(CommandCall& call);

}  // namespace omvi::shell
