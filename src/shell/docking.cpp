/*
 * Keeps the tab docked to the left or right side of a work area and the panel window beside it,
 * through showing, hiding and dragging. Pure geometry turns a saved spot, a tab position or a
 * dragged card into window positions; the operations read monitors and windows, call that geometry
 * and apply the result. The spot file links the steps: a drop writes it, then dock_tab and
 * place_panel read it back, so saving has to come before docking. ShellFlags carries the drag and
 * open state between commands, and the hover tracker's thread reads several of the same flags.
 */
#include "shell/docking.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/file_io.h"
#include "core/json.h"
#include "shell/glass.h"
#include "shell/main_windows.h"
#include "shell/tray.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;

constexpr std::string_view kSpotFile = "tab.json";
constexpr std::size_t kSpotFileMaxBytes = 64 * 1024;

// The lower bound is applied first, so a NaN comes out as lo, and hi wins if the bounds ever
// cross.
double clamp(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

std::optional<Edge> edge_of(const core::Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "left") return Edge::left;
  if (s == "right") return Edge::right;
  return std::nullopt;
}

// Compares in logical pixels: 3840 physical pixels at scale 2 are 1920 logical ones. The right and
// bottom borders are excluded, so a point where two side-by-side monitors of equal scale meet
// belongs to only one of them.
bool contains(const desktop::Monitor& m, double x, double y) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  const double left = m.bounds.x / s, top = m.bounds.y / s;
  const double right = left + m.bounds.width / s, bottom = top + m.bounds.height / s;
  return left <= x && x < right && top <= y && y < bottom;
}

}  // namespace

std::string_view edge_name(Edge edge) { return edge == Edge::left ? "left" : "right"; }

std::optional<Spot> parse_tab_spot(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  const core::Json& v = *parsed;
  const core::Json* edge = nullptr;
  const core::Json* at = nullptr;
  // Both accepted shapes end as two pointers into parsed, which has to outlive them. The contains
  // checks come first because operator[] on a const nlohmann object must not be given a missing
  // key.
  if (v.is_array() && v.size() == 2) {
    edge = &v[0];
    at = &v[1];
  } else if (v.is_object() && v.contains("edge") && v.contains("at")) {
    edge = &v["edge"];
    at = &v["at"];
  } else {
    return std::nullopt;
  }
  auto e = edge_of(*edge);
  if (!e || !at->is_number()) return std::nullopt;
  return Spot{*e, at->get<double>()};
}

// A height that is not finite is written as 0, since nlohmann would dump it as null and
// parse_tab_spot would then reject the whole text.
std::string format_tab_spot(const Spot& spot) {
  core::Json out = core::Json::object();
  out["edge"] = std::string(edge_name(spot.edge));
  // nlohmann writes a double in the shortest form that reads back the same.
  out["at"] = std::isfinite(spot.at) ? spot.at : 0.0;
  return core::dump_json(out);
}

// A scale factor of zero or less counts as 1, which keeps the divisions defined.
LogicalRect logical_work_area(const desktop::Monitor& m) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {m.work_area.x / s, m.work_area.y / s, m.work_area.width / s, m.work_area.height / s};
}

LogicalRect pick_work_area(const std::optional<desktop::Monitor>& current, const std::optional<desktop::Monitor>& primary) {
  if (current) return logical_work_area(*current);
  if (primary) return logical_work_area(*primary);
  return kFallbackWorkArea;
}

std::optional<LogicalRect> work_area_holding(const std::vector<desktop::Monitor>& monitors, double x, double y) {
  for (const auto& m : monitors)
    if (contains(m, x, y)) return logical_work_area(m);
  return std::nullopt;
}

// The height fraction applies to the free height, so 1 puts the tab's bottom on the area's bottom.
// In kFallbackWorkArea the default spot (right, 0.42) gives x = 1440 - 36 = 1404 and y = 25 + (875
// - 76) * 0.42 = 360.58.
desktop::LogicalPosition docked_tab_position(const Spot& spot, const LogicalRect& wa) {
  const double t = std::isfinite(spot.at) ? clamp(spot.at, 0, 1) : 0;
  const double y = wa.y + (wa.h - kTabHeight) * t;
  const double x = spot.edge == Edge::left ? wa.x : wa.x + wa.w - kTabWidth;
  return {x, y};
}

// The inverse of docked_tab_position, for a tab standing anywhere. In kFallbackWorkArea a tab at
// (1000, 424.5) has its centre at x 1018, past 720, so the edge is right, and at is (424.5 - 25) /
// 799 = 0.5.
Spot spot_of_tab(desktop::LogicalPosition tab, const LogicalRect& wa) {
  const double free_height = wa.h - kTabHeight;
  // A work area no taller than the tab has no free height: the top, not a NaN.
  const double at = free_height > 0 ? clamp((tab.y - wa.y) / free_height, 0, 1) : 0;
  const Edge edge = tab.x + kTabWidth / 2 < wa.x + wa.w / 2 ? Edge::left : Edge::right;
  return {edge, at};
}

// Works on the window, whose card starts kCardInset further in, so the window itself may stick out
// of the work area by that much. In kFallbackWorkArea, a right-hand tab at (1404, 360.58) with a
// card 400 high gives x = 1028 and y = 172.58: the card ends at 1398, 6 short of the tab, and both
// centres lie at y 398.58.
desktop::LogicalPosition panel_position(desktop::LogicalPosition tab, Edge edge, double card_height,
                                        const LogicalRect& wa) {
  const double min_x = wa.x - kCardInset;
  const double max_x = std::max(min_x, wa.x + wa.w - kPanelWidth + kCardInset);
  const double min_y = wa.y - kCardInset + kEdgeGap;
  // Raising the maximum to the minimum lets the top win when the card is too tall for the area:
  // its bottom overflows, not its top.
  const double max_y = std::max(min_y, wa.y + wa.h - card_height - kCardInset - kEdgeGap);
  const double want_x = edge == Edge::right ? tab.x - kPanelWidth + kCardInset - kTabCardGap
                                            : tab.x + kTabWidth - kCardInset + kTabCardGap;
  const double want_y = tab.y + kTabHeight / 2 - card_height / 2 - kCardInset;
  return {std::min(max_x, std::max(min_x, want_x)), std::min(max_y, std::max(min_y, want_y))};
}

// Clamps the card first and derives the rest from the clamped card, so edge and tab match what is
// on screen. In kFallbackWorkArea the card's x runs from 0 to 1096, and the edge turns right from
// 548 on, where the card's centre reaches 720. The tab is centred on the card's height but held
// inside the area itself.
PanelDragStep panel_drag_step(desktop::LogicalPosition card, double card_height, const LogicalRect& wa) {
  const double max_x = std::max(wa.x, wa.x + wa.w - kCardWidth);
  const double max_y = std::max(wa.y, wa.y + wa.h - card_height);
  const double card_x = std::min(max_x, std::max(wa.x, card.x));
  const double card_y = std::min(max_y, std::max(wa.y, card.y));
  const Edge edge = wa.x + wa.w / 2 <= card_x + kCardWidth / 2 ? Edge::right : Edge::left;
  const double tab_x = edge == Edge::right ? wa.x + wa.w - kTabWidth : wa.x;
  const double tab_y =
      std::min(std::max(wa.y, wa.y + wa.h - kTabHeight), std::max(wa.y, card_y + card_height / 2 - kTabHeight / 2));
  return {{card_x - kCardInset, card_y - kCardInset}, {tab_x, tab_y}, edge};
}

// ---- operations

std::optional<std::filesystem::path> tab_spot_path(desktop::Desktop& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / kSpotFile;
}

// No config directory, an unreadable file and unusable text all give the default spot, so callers
// need no error path.
Spot load_tab_spot(desktop::Desktop& app) {
  auto path = tab_spot_path(app);
  if (!path) return {};
  auto text = core::read_file(*path, kSpotFileMaxBytes);
  if (!text) return {};
  return parse_tab_spot(*text).value_or(Spot{});
}

void save_tab_spot(desktop::Desktop& app, const Spot& spot) {
  auto path = tab_spot_path(app);
  if (!path) return;
  std::error_code ec;
  // The error_code form reports a failure in ec instead of throwing; the write below is attempted
  // either way.
  std::filesystem::create_directories(path->parent_path(), ec);
  (void)core::write_file_atomic(*path, format_tab_spot(spot));
}

LogicalRect current_work_area(desktop::Desktop& app, std::string_view label) {
  std::optional<desktop::Monitor> current, primary;
  if (auto m = app.current_monitor(label)) current = *m;
  if (!current)
    if (auto m = app.primary_monitor()) primary = *m;
  return pick_work_area(current, primary);
}

LogicalRect work_area_at(desktop::Desktop& app, std::string_view label, double x, double y) {
  // Falls back to the window's own monitor when the list cannot be read or the point lies on no
  // monitor.
  if (auto monitors = app.monitors())
    if (auto wa = work_area_holding(*monitors, x, y)) return *wa;
  return current_work_area(app, label);
}

void emit_edge(desktop::Desktop& app, std::string_view label, std::string_view event, Edge edge) {
  (void)app.emit_to(label, event, std::string(edge_name(edge)));
}

// Puts the tab where the spot file says, on the monitor it is on now. The stored position is the
// computed one, not one read back from the window.
void dock_tab(desktop::Desktop& app) {
  if (!app.has_window("tab")) return;
  auto& flags = app.states().get<ShellFlags>();
  const Spot spot = load_tab_spot(app);
  const auto at = docked_tab_position(spot, current_work_area(app, "tab"));
  (void)app.set_size("tab", {kTabWidth, kTabHeight});
  (void)app.set_logical_position("tab", at);
  store_tab_position(flags, at.x, at.y);
  emit_edge(app, "tab", "tab://edge", spot.edge);
}

// Starts from the tab window's actual position, so the tab has to be in place before this is
// called; only the edge comes from the spot file.
void place_panel(desktop::Desktop& app) {
  if (!app.has_window("tab") || !app.has_window("panel")) return;
  auto tab = window_logical_position(app, "tab");
  if (!tab) return;
  auto& flags = app.states().get<ShellFlags>();
  const LogicalRect wa = current_work_area(app, "tab");
  const Edge edge = load_tab_spot(app).edge;
  (void)app.set_size("panel", {kPanelWidth, kPanelHeight});
  (void)app.set_logical_position("panel", panel_position(*tab, edge, flags.panel_card_height.get(), wa));
  emit_edge(app, "panel", "panel://edge", edge);
}

void show_panel_window(desktop::Desktop& app, bool focus) {
  if (!app.has_window("panel")) return;
  // A panel already visible is left alone: no move, no fade, no focus. A failed visibility query
  // goes on to show it.
  if (auto visible = app.is_visible("panel"); visible && *visible) return;
  auto& flags = app.states().get<ShellFlags>();
  place_panel(app);
  // Set before the tab is shown, because the hover tracker keeps the tab only while a flag such as
  // this one holds.
  flags.panel_open = true;
  set_tab_shown(app, true);
  // The page is told to go transparent before the window appears, then fades in over 0.16 s.
  fade_glass(app, "panel", 0, 0);
  (void)app.show("panel");
  if (focus) (void)app.focus("panel");
  fade_glass(app, "panel", 1, 0.16);
  (void)app.emit_to("tab", "tab://open", true);
  set_panel_item_text(app, true);
}

void hide_panel_window(desktop::Desktop& app, ShellFlags& flags) {
  if (app.has_window("panel")) (void)app.hide("panel");
  // From here the hover tracker may hide the tab again once the pointer has stayed away from it
  // long enough.
  flags.panel_open = false;
  (void)app.emit_to("tab", "tab://open", false);
  set_panel_item_text(app, false);
}

void toggle_panel_window(desktop::Desktop& app) {
  auto& flags = app.states().get<ShellFlags>();
  // Ends a drag state still set from a press on the tab; while it is true the hover tracker keeps
  // the tab shown and the hint hidden.
  flags.dock_dragging = false;
  dismiss_tab_hint(app, flags);
  if (app.has_window("panel")) {
    if (auto visible = app.is_visible("panel"); visible && *visible) {
      hide_panel_window(app, flags);
      return;
    }
  }
  show_panel_window(app, true);
}

// ---- commands

CommandOutcome cmd_tab_drop(CommandCall& call) {
  auto& app = call.app;
  auto& flags = app.states().get<ShellFlags>();
  // Cleared ahead of the early returns, or a missing tab window would leave the drag state on.
  flags.dock_dragging = false;
  if (!app.has_window("tab")) return json(nullptr);
  auto tab = window_logical_position(app, "tab");
  if (!tab) return json(nullptr);
  // Snaps the tab to the nearer edge by saving the spot and letting dock_tab load it again.
  save_tab_spot(app, spot_of_tab(*tab, current_work_area(app, "tab")));
  dock_tab(app);
  return json(nullptr);
}

CommandOutcome cmd_tab_shown(CommandCall& call) { return json(call.app.states().get<ShellFlags>().tab_shown.load()); }

CommandOutcome cmd_hint_edge(CommandCall& call) { return json(std::string(edge_name(load_tab_spot(call.app).edge))); }

CommandOutcome cmd_toggle_panel(CommandCall& call) {
  toggle_panel_window(call.app);
  return json(nullptr);
}

CommandOutcome cmd_show_panel(CommandCall& call) {
  // Shows the panel without taking the focus, unlike the toggle.
  show_panel_window(call.app, false);
  return json(nullptr);
}

CommandOutcome cmd_hide_panel(CommandCall& call) {
  hide_panel_window(call.app, call.app.states().get<ShellFlags>());
  return json(nullptr);
}

// Records where the panel stood and which edge was saved; cmd_panel_drag measures from these.
// Without a readable panel position the origin is empty, and the drag steps that follow do
// nothing.
CommandOutcome cmd_panel_drag_start(CommandCall& call) {
  auto& app = call.app;
  auto& flags = app.states().get<ShellFlags>();
  std::optional<desktop::LogicalPosition> origin;
  if (app.has_window("panel")) origin = window_logical_position(app, "panel");
  flags.panel_drag_origin.set(origin);
  flags.panel_drag_edge.set(load_tab_spot(app).edge);
  flags.dock_dragging = origin.has_value();
  dismiss_tab_hint(app, flags);
  return json(nullptr);
}

CommandOutcome cmd_panel_drag(CommandCall& call) {
  auto& app = call.app;
  auto& flags = app.states().get<ShellFlags>();
  const auto origin = flags.panel_drag_origin.get();
  if (!origin || !app.has_window("panel") || !app.has_window("tab")) return json(nullptr);
  const double h = flags.panel_card_height.get();
  // dx and dy are totals since the start, as the origin stays fixed during the drag. From a panel
  // at x 1028, dx = -600 puts the card at 454; its centre, 626, is left of 720 in
  // kFallbackWorkArea, so the tab changes sides.
  const desktop::LogicalPosition card{origin->x + call.args["dx"].get<double>() + kCardInset,
                                      origin->y + call.args["dy"].get<double>() + kCardInset};
  const LogicalRect wa = work_area_at(app, "panel", card.x + kCardWidth / 2, card.y + h / 2);
  const PanelDragStep step = panel_drag_step(card, h, wa);
  (void)app.set_logical_position("panel", step.panel);
  (void)app.set_logical_position("tab", step.tab);
  store_tab_position(flags, step.tab.x, step.tab.y);
  // The exchange remembers the new edge and returns the last one, so the pages hear of a change of
  // side, not of each step.
  if (flags.panel_drag_edge.exchange(step.edge) != step.edge) {
    emit_edge(app, "tab", "tab://edge", step.edge);
    emit_edge(app, "panel", "panel://edge", step.edge);
  }
  return json(nullptr);
}

CommandOutcome cmd_panel_drop(CommandCall& call) {
  auto& app = call.app;
  auto& flags = app.states().get<ShellFlags>();
  flags.dock_dragging = false;
  flags.panel_drag_origin.set(std::nullopt);
  flags.panel_drag_edge.set(std::nullopt);
  if (!app.has_window("tab")) return json(nullptr);
  // The position stored by the last drag step is preferred; the window is asked only when none is
  // stored.
  auto tab = flags.last_tab_position.get();
  if (!tab) tab = window_logical_position(app, "tab");
  if (!tab) return json(nullptr);
  const LogicalRect wa = work_area_at(app, "tab", tab->x + kTabWidth / 2, tab->y + kTabHeight / 2);
  save_tab_spot(app, spot_of_tab(*tab, wa));
  dock_tab(app);
  // Has to follow dock_tab, since it reads the tab's new position and the saved edge.
  place_panel(app);
  return json(nullptr);
}

// Only stores the height; the next placement or drag step uses it. NaN is tested first because
// clamp would turn it into the minimum instead of the default.
CommandOutcome cmd_panel_resize(CommandCall& call) {
  const double height = call.args["height"].get<double>();
  call.app.states().get<ShellFlags>().panel_card_height.set(
      std::isnan(height) ? kPanelCardHeightDefault : clamp(height, kPanelCardMin, kPanelCardMax));
  return json(nullptr);
}

}  // namespace omvi::shell
