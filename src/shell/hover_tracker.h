// The hover tracker "omvi-hover": every 50 ms it reads the pointer and decides
// whether the tab is shown, whether the hint points at the tab, whether the
// pointer hovers the captions or the badge, and whether the captions window
// lets clicks through. One main-thread snapshot per tick gathers what the
// tick needs of the desktop; the decisions are pure functions of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/named_thread.h"
#include "desktop/desktop.h"
#include "shell/shell_flags.h"

namespace omvi::shell {

inline constexpr std::chrono::milliseconds kHoverTick{50};
inline constexpr double kTabNearX = 8;         // beside the tab's width
inline constexpr double kTabNearY = 110;       // above and below its height
inline constexpr double kTabNearShownExtra = 14;  // added on every side while the tab is shown
inline constexpr std::chrono::milliseconds kTabHideDelay{450};
inline constexpr std::chrono::milliseconds kCaptionsLinger{900};
inline constexpr std::chrono::milliseconds kBadgeLinger{250};
inline constexpr std::chrono::seconds kCaptionsDragHold{5};
inline constexpr double kHintWidth = 240;
inline constexpr double kHintHeight = 96;

// A rectangle in physical pixels of the virtual screen (fractions allowed).
struct PhysicalBox {
  double x = 0, y = 0, w = 0, h = 0;
  bool contains(double px, double py) const { return px >= x && px <= x + w && py >= y && py <= y + h; }
};

// One pointer-watched window, owned by the tracker thread.
struct HoverTarget {
  core::Clock::duration linger;
  core::Clock::time_point last_inside;
  std::string label;
  std::string hover_event;
  bool has_regions = false;  // the captions window: "inside" is the card and the bar
  bool hovered = false;      // the hover state last sent
  bool ignoring = false;     // the window was last set to let the pointer through
};

HoverTarget captions_hover_target(core::Clock::time_point start);
HoverTarget badge_hover_target(core::Clock::time_point start);

// What one tick knows of a watched window.
struct WindowView {
  bool exists = false;
  bool visible = false;
  std::optional<PhysicalBox> box;  // none when its geometry could not be read
  double scale = 1;                // V: logical regions are multiplied by it
};

// What to do for one target after a tick.
struct HoverDecision {
  std::optional<bool> emit_hover;  // send hover_event with this value
  std::optional<bool> set_ignore;  // ask the window to (stop) let the pointer through
};

// One tick for one target: updates hovered and last_inside and says what to
// send and request; `ignoring` changes only once the request succeeded
// (apply_hover_decision). `recent_drag`: a captions drag step less than 5 s ago.
HoverDecision update_hover_target(HoverTarget& target, const WindowView& window,
                                  const std::optional<CaptionsHit>& regions, bool recent_drag, double pointer_x,
                                  double pointer_y, core::Clock::time_point now);

// The tab's decision: shown or hidden now, or unchanged.
struct TabInputs {
  std::optional<desktop::LogicalPosition> tab;  // last_tab_position
  double scale = 1;
  bool shown = true;
  bool keep = false;  // a drag, an open panel or a pending hint
  bool main_visible = false;
};
enum class TabChange { none, show, hide };
TabChange decide_tab(const TabInputs& in, double pointer_x, double pointer_y, core::Clock::time_point now,
                     core::Clock::time_point& last_near_tab);

// Where the hint window goes beside a tab standing at `tab` on `edge_left`/right.
desktop::LogicalPosition hint_position(desktop::LogicalPosition tab, bool edge_left);

// Everything one tick reads of the desktop, gathered on the main thread in one go.
struct HoverSnapshot {
  std::optional<desktop::PhysicalPosition> pointer;
  WindowView captions;
  WindowView badge;
  bool tab_exists = false;
  bool tab_visible = false;
  double tab_scale = 1;
  bool main_visible = false;
  bool hint_exists = false;
};
// Main thread (or through run_on_main).
HoverSnapshot take_hover_snapshot(desktop::Desktop& app);

// The tracker's state between ticks (thread-owned).
struct HoverState {
  HoverTarget captions;
  HoverTarget badge;
  core::Clock::time_point last_near_tab;
};
HoverState start_hover_state(core::Clock::time_point start);

// One whole tick from a snapshot: decides and applies. Tracker thread.
void hover_tick(desktop::Desktop& app, HoverState& state, const HoverSnapshot& snapshot, core::Clock::time_point now);

// The running tracker; stopped and joined at shut-down.
struct HoverTracker {
  core::NamedThread thread;
};

// Starts "omvi-hover": a tick every 50 ms at absolute deadlines on `clock`.
core::NamedThread start_hover_tracker(desktop::Desktop& app, core::Clock& clock,
                                      core::LogSink& log = core::null_log_sink());

}  // namespace omvi::shell
