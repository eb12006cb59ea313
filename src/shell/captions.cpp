/*
 * Drags the captions card across the screen by moving the window that holds it. The page first
 * reports where its card sits in the window, drag start turns that into an origin on the desktop,
 * and each drag call adds its offset to that origin, clamps the card and places the window around
 * it. The commands share this state through ShellFlags.
 */
#include "shell/captions.h"

#include <algorithm>

namespace omvi::shell {
namespace {

using json = desktop::Json;

HitRect hit_rect_of(const json& normal) {
  return {normal[0].get<double>(), normal[1].get<double>(), normal[2].get<double>(), normal[3].get<double>()};
}

}  // namespace

CaptionsDragStep captions_drag_step(desktop::LogicalPosition wanted, const HitRect& card, bool at_top,
                                    const LogicalRect& wa) {
  // For a card larger than the work area the bound falls back to the area's own edge, so its left
  // and top stay inside.
  const double max_x = std::max(wa.x, wa.x + wa.w - card.w);
  const double max_y = std::max(wa.y, wa.y + wa.h - card.h);
  const double x = std::min(max_x, std::max(wa.x, wanted.x));
  const double y = std::min(max_y, std::max(wa.y, wanted.y));
  // With the area's top at 25, a lowered card flips up once y is under 76, and a raised one goes
  // back only at 88 or more.
  const bool top = y < wa.y + (at_top ? kCaptionsFlipBack : kCaptionsFlipToTop);
  return {{x, y}, top};
}

void mark_captions_moved(desktop::Desktop& app) {
  app.states().get<ShellFlags>().captions_moved_at.set(app_clock(app).now());
}

CommandOutcome cmd_captions_hit(CommandCall& call) {
  call.app.states().get<ShellFlags>().captions_hit.set(
      CaptionsHit{hit_rect_of(call.args["card"]), hit_rect_of(call.args["bar"])});
  return json(nullptr);
}

CommandOutcome cmd_captions_drag_start(CommandCall& call) {
  auto& app = call.app;
  if (!app.has_window("captions")) return json(nullptr);
  auto& flags = app.states().get<ShellFlags>();
  const auto hit = flags.captions_hit.get();
  std::optional<desktop::LogicalPosition> at = hit ? window_logical_position(app, "captions") : std::nullopt;
  if (hit && at) {
    flags.captions_drag_origin.set(desktop::LogicalPosition{at->x + hit->card.x, at->y + hit->card.y});
    flags.captions_dragging = true;
  } else {
    // Clearing the old origin makes the drag calls that follow do nothing.
    flags.captions_drag_origin.set(std::nullopt);
    flags.captions_dragging = false;
  }
  mark_captions_moved(app);
  return json(nullptr);
}

CommandOutcome cmd_captions_drag(CommandCall& call) {
  auto& app = call.app;
  auto& flags = app.states().get<ShellFlags>();
  const auto origin = flags.captions_drag_origin.get();
  if (!origin) return json(nullptr);
  mark_captions_moved(app);
  const auto hit = flags.captions_hit.get();
  if (!hit || !app.has_window("captions")) return json(nullptr);
  const HitRect& card = hit->card;
  // dx and dy count from the start of the drag, because the origin is not advanced between calls.
  const desktop::LogicalPosition wanted{origin->x + call.args["dx"].get<double>(),
                                        origin->y + call.args["dy"].get<double>()};
  const LogicalRect wa = work_area_at(app, "captions", wanted.x + card.w / 2, wanted.y + card.h / 2);
  const CaptionsDragStep step = captions_drag_step(wanted, card, flags.captions_at_top.load(), wa);
  if (flags.captions_at_top.exchange(step.top) != step.top) (void)app.emit_to("captions", "captions://top", step.top);
  double offset_y = card.y;
  if (step.top) {
    offset_y = kCardTopOffsetAtTop;
  } else {
    auto size = app.outer_size("captions");
    auto scale = app.scale_factor("captions");
    // Worked out from the window, since the reported card.y may predate a flip: 400 pixels at
    // scale 2 with a card 60 high gives 200 - 46 - 60 = 94.
    if (size && scale && *scale > 0) offset_y = size->height / *scale - kCardBottomOffset - card.h;
  }
  (void)app.set_logical_position("captions", {step.card.x - card.x, step.card.y - offset_y});
  return json(nullptr);
}

CommandOutcome cmd_captions_drag_end(CommandCall& call) {
  auto& flags = call.app.states().get<ShellFlags>();
  flags.captions_dragging = false;
  flags.captions_drag_origin.set(std::nullopt);
  return json(nullptr);
}

CommandOutcome cmd_captions_top_now(CommandCall& call) {
  return json(call.app.states().get<ShellFlags>().captions_at_top.load());
}

}  // namespace omvi::shell
