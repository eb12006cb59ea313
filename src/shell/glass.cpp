/*
 * Builds the opacity message for a window's page and emits it to that window.
 */
#include "shell/glass.h"

#include <algorithm>
#include <cmath>

namespace omvi::shell {

desktop::Json glass_alpha_payload(double to, double secs) {
  desktop::Json out = desktop::Json::object();
  // Finiteness is tested before clamping, so an infinite opacity becomes null rather than 1.
  out["to"] = std::isfinite(to) ? desktop::Json(std::clamp(to, 0.0, 1.0)) : desktop::Json(nullptr);
  out["secs"] = std::isfinite(secs) ? desktop::Json(secs) : desktop::Json(nullptr);
  return out;
}

void fade_glass(desktop::Desktop& app, std::string_view label, double to, double secs) {
  (void)app.emit_to(label, "glass://alpha", glass_alpha_payload(to, secs));
}

}  // namespace omvi::shell
