// Fading a window's page: the "glass://alpha" event tells the page to bring
// its whole document to an opacity over a time.
#pragma once

#include <string_view>

#include "desktop/desktop.h"

namespace omvi::shell {

// {"to": to clamped to 0..1, "secs": secs}; a number that is not finite is null.
desktop::Json glass_alpha_payload(double to, double secs);

// Emits "glass://alpha" to `label` only; a failed emission is ignored. Any thread.
void fade_glass(desktop::Desktop& app, std::string_view label, double to, double secs);

}  // namespace omvi::shell
