/*
 * Runs a thread that, on each tick, takes one snapshot of pointer and windows on the main thread,
 * then decides and applies the changes from its own thread. hover_tick handles the tab first, then
 * the hint, then captions and badge. HoverState lives on the thread's stack and holds the timers
 * and last sent states, so messages go out on changes only. ShellFlags is shared with the docking
 * commands, whose drag and panel flags keep the tab shown.
 */
#include "shell/hover_tracker.h"

#include "shell/docking.h"
#include "shell/main_windows.h"

namespace omvi::shell {
namespace {

// A hidden window gets no box. A visible one gets a box only if both position and size could be
// read, and keeps scale 1 if its scale could not.
WindowView view_of(desktop::Desktop& app, std::string_view label) {
  WindowView v;
  v.exists = app.has_window(label);
  if (!v.exists) return v;
  auto visible = app.is_visible(label);
  v.visible = visible && *visible;
  if (!v.visible) return v;
  if (auto s = app.scale_factor(label); s && *s > 0) v.scale = *s;
  auto pos = app.outer_position(label);
  auto size = app.outer_size(label);
  if (pos && size) v.box = PhysicalBox{double(pos->x), double(pos->y), double(size->width), double(size->height)};
  return v;
}

// Turns a region relative to the window into screen pixels. With the window at (100, 50) and scale
// 2, a region (10, 20, 30, 40) becomes (120, 90, 60, 80).
PhysicalBox scaled(const PhysicalBox& window, const HitRect& r, double v) {
  return {window.x + v * r.x, window.y + v * r.y, v * r.w, v * r.h};
}

void apply(desktop::Desktop& app, HoverTarget& target, const HoverDecision& d) {
  if (d.emit_hover) (void)app.emit_to(target.label, target.hover_event, *d.emit_hover);
  // After a failed request ignoring keeps its old value, so the next tick sees the difference
  // again and retries.
  if (d.set_ignore && app.set_ignore_cursor_events(target.label, *d.set_ignore)) target.ignoring = *d.set_ignore;
}

}  // namespace

HoverTarget captions_hover_target(core::Clock::time_point start) {
  return HoverTarget{kCaptionsLinger, start, "captions", "captions://hover", true};
}

// Without regions the ignore decision stays false, so the badge is never asked to let clicks
// through.
HoverTarget badge_hover_target(core::Clock::time_point start) {
  return HoverTarget{kBadgeLinger, start, "badge", "badge://hover", false};
}

HoverDecision update_hover_target(HoverTarget& t, const WindowView& w, const std::optional<CaptionsHit>& regions,
                                  bool recent_drag, double px, double py, core::Clock::time_point now) {
  HoverDecision d;
  const bool shown = w.exists && w.visible;
  // Without its geometry a shown window counts as hidden for the hover, not for click-through.
  const bool hover_hidden = !shown || !w.box;
  const bool regions_known = t.has_regions && regions.has_value();
  bool over_main = false, over_bar = false;
  if (!hover_hidden) {
    if (regions_known) {
      over_main = scaled(*w.box, regions->card, w.scale).contains(px, py);
      over_bar = scaled(*w.box, regions->bar, w.scale).contains(px, py);
    } else {
      over_main = w.box->contains(px, py);
    }
  }
  // The bar keeps a hover alive but does not start one.
  const bool inside = over_main || (over_bar && t.hovered);
  if (inside) {
    t.last_inside = now;
    if (!t.hovered) d.emit_hover = t.hovered = true;
  } else if (hover_hidden) {
    // Hiding ends a hover at once, without the linger time.
    if (t.hovered) {
      t.hovered = false;
      d.emit_hover = false;
    }
  } else {
    // A captions hover last inside at time 0 still holds at 850 ms and ends at 900. As last_inside
    // begins at the tracker's start, a window visible during that first linger time counts as
    // hovered too.
    const auto elapsed = std::max(now - t.last_inside, core::Clock::duration::zero());
    const bool still = elapsed < t.linger;
    if (still != t.hovered) d.emit_hover = t.hovered = still;
  }
  if (shown) {
    const bool recent = t.has_regions && recent_drag;
    // Uses hovered as updated above. Clicks pass through only when the regions are known and the
    // pointer is off the card, off the bar of a hovered window, and no drag is recent.
    const bool ignore = regions_known && !(over_main || (over_bar && t.hovered) || recent);
    if (ignore != t.ignoring) d.set_ignore = ignore;
  }
  return d;
}

// Scales the logical zone around the tab to physical pixels, like the pointer. For a hidden tab at
// (1404, 360) and scale 1 it spans x 1396 to 1448 and y 250 to 546; once shown it grows by 14 on
// every side, so a pointer at the border does not make the tab flicker.
TabChange decide_tab(const TabInputs& in, double px, double py, core::Clock::time_point now,
                     core::Clock::time_point& last_near_tab) {
  if (!in.tab) return TabChange::none;
  const double s = in.scale > 0 ? in.scale : 1;
  const double e = in.shown ? kTabNearShownExtra : 0;
  const double x = in.tab->x, y = in.tab->y;
  const bool near = px >= (x - kTabNearX - e) * s && px <= (x + kTabWidth + kTabNearX + e) * s &&
                    py >= (y - kTabNearY - e) * s && py <= (y + kTabHeight + kTabNearY + e) * s;
  if (near || in.keep) {
    last_near_tab = now;
    return in.shown ? TabChange::none : TabChange::show;
  }
  // The comparison is strict: with exact 50 ms ticks the tab hides at 500 ms, not at 450.
  if (in.shown && now - last_near_tab > kTabHideDelay) {
    if (!in.main_visible) return TabChange::hide;
    last_near_tab = now;  // the tab stays while the main window is open
  }
  return TabChange::none;
}

// The hint overlaps the tab by 2 pixels. For a tab at (1404, 360) on the right it goes to (1166,
// 350) and ends at x 1406.
desktop::LogicalPosition hint_position(desktop::LogicalPosition tab, bool edge_left) {
  constexpr double kOverlap = 2, kAbove = 10;
  return edge_left ? desktop::LogicalPosition{tab.x + kTabWidth - kOverlap, tab.y - kAbove}
                   : desktop::LogicalPosition{tab.x + kOverlap - kHintWidth, tab.y - kAbove};
}

HoverSnapshot take_hover_snapshot(desktop::Desktop& app) {
  HoverSnapshot s;
  if (auto p = app.cursor_position()) s.pointer = *p;
  s.captions = view_of(app, "captions");
  s.badge = view_of(app, "badge");
  s.tab_exists = app.has_window("tab");
  if (s.tab_exists) {
    auto visible = app.is_visible("tab");
    s.tab_visible = visible && *visible;
    if (auto scale = app.scale_factor("tab"); scale && *scale > 0) s.tab_scale = *scale;
  }
  if (app.has_window("main")) {
    auto visible = app.is_visible("main");
    s.main_visible = visible && *visible;
  }
  s.hint_exists = app.has_window("hint");
  return s;
}

// One common start time gives the tab its full hide delay after launch.
HoverState start_hover_state(core::Clock::time_point start) {
  return {captions_hover_target(start), badge_hover_target(start), start};
}

void hover_tick(desktop::Desktop& app, HoverState& state, const HoverSnapshot& snap, core::Clock::time_point now) {
  // Without a pointer position nothing is decided, and all states and timers stay as they are.
  if (!snap.pointer) return;
  auto& flags = app.states().get<ShellFlags>();
  const double px = snap.pointer->x, py = snap.pointer->y;

  // The tab: shown near the pointer, during a drag, with the panel open or a hint pending.
  const auto last_tab = flags.last_tab_position.get();
  TabInputs tab{last_tab, snap.tab_scale, flags.tab_shown.load(),
                flags.dock_dragging || flags.panel_open || flags.tab_hint_pending, snap.main_visible};
  switch (decide_tab(tab, px, py, now, state.last_near_tab)) {
    case TabChange::show: set_tab_shown(app, true); break;
    case TabChange::hide: set_tab_shown(app, false); break;
    case TabChange::none: break;
  }

  // The hint beside the tab, while it is pending and nothing else is going on.
  const bool tab_visible = flags.tab_shown && snap.tab_exists && snap.tab_visible;
  const bool desired = flags.tab_hint_pending && tab_visible && last_tab && !flags.panel_open && !flags.dock_dragging;
  // Acts only when the wish changes. The hint is sized, placed and told its edge before it is
  // shown, so it does not appear in an old place.
  if (flags.hint_shown.exchange(desired) != desired && snap.hint_exists) {
    if (desired) {
      const Edge edge = load_tab_spot(app).edge;
      (void)app.set_size("hint", {kHintWidth, kHintHeight});
      (void)app.set_logical_position("hint", hint_position(*last_tab, edge == Edge::left));
      emit_edge(app, "hint", "hint://edge", edge);
      (void)app.show("hint");
    } else {
      (void)app.hide("hint");
    }
  }

  // The captions and the badge.
  const auto regions = flags.captions_hit.get();
  const auto moved_at = flags.captions_moved_at.get();
  // The time limit keeps a drag flag that stays set from blocking click-through for longer than 5
  // s after the last move.
  const bool recent = flags.captions_dragging && moved_at && now - *moved_at < kCaptionsDragHold;
  apply(app, state.captions, update_hover_target(state.captions, snap.captions, regions, recent, px, py, now));
  apply(app, state.badge, update_hover_target(state.badge, snap.badge, std::nullopt, false, px, py, now));
}

// The thread keeps references to app and clock, so both must outlive it.
core::NamedThread start_hover_tracker(desktop::Desktop& app, core::Clock& clock, core::LogSink& log) {
  return core::NamedThread(
      "omvi-hover",
      [&app, &clock](std::stop_token stop) {
        HoverState state = start_hover_state(clock.now());
        auto next = clock.now();
        for (;;) {
          // Counts from the previous deadline, not from now, so the time a tick takes does not add
          // up as drift. A wake-up 200 ms late restarts the count there, with the next tick 50 ms
          // on.
          next += kHoverTick;
          if (!clock.sleep_until(next, stop)) return;
          const auto now = clock.now();
          // Far behind (a suspended machine, a stalled main thread): no burst of catch-up ticks.
          if (now - next > kHoverTick) next = now;
          HoverSnapshot snap;
          // A failed call ends the thread if it is stopping or the application is quitting;
          // otherwise just this tick is skipped.
          if (!app.run_on_main([&] { snap = take_hover_snapshot(app); })) {
            if (stop.stop_requested() || app.is_quitting()) return;
            continue;
          }
          hover_tick(app, state, snap, now);
        }
      },
      log);
}

}  // namespace omvi::shell
