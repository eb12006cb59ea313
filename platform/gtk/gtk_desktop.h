// The desktop over GTK 3, WebKitGTK 4.1 and X11: web-view windows, the page
// bridge, events, the asset scheme, single instance and global shortcuts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/desktop.h"

namespace omvi::platform::gtk {

// Pages are served as omvi://localhost/<path>; only pages of this origin may
// call commands, and navigation away from it is refused (links to http(s)
// addresses that the user clicks open in the default browser instead).
inline constexpr std::string_view kAssetScheme = "omvi";
inline constexpr std::string_view kAssetOrigin = "omvi://localhost";

// Any thread. Nothing of GTK is touched before run() is called on the main
// thread. GTK is started with its X11 backend (XWayland on Wayland sessions).
std::unique_ptr<desktop::Desktop> make_gtk_desktop(desktop::DesktopConfig config);

}  // namespace omvi::platform::gtk
