// The tray icon's artwork: a 32 × 32 RGBA PNG built into the program from
// assets/icons/tray-32.png.
#pragma once

#include <cstdint>
#include <span>

namespace omvi::platform::gtk {

std::span<const uint8_t> tray_icon_png();

}  // namespace omvi::platform::gtk
