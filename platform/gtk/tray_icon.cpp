/*
 * Views the embedded image's bytes as unsigned ones, without copying or decoding them.
 */
#include "platform/gtk/tray_icon.h"

#include "omvi_tray_icon_files/embedded.h"

namespace omvi::platform::gtk {

std::span<const uint8_t> tray_icon_png() {
  const auto bytes = embedded::tray_icon();
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace omvi::platform::gtk
