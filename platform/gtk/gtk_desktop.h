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

// The session's end (SIGTERM, SIGHUP) or Ctrl+C that comes while the program
// is still starting would kill it by the default action, halfway through.
// Called first thing in main: such a signal is only noted until a desktop's
// run() has its own handlers, which then end the program in order.
void hold_ending_signals();

}  // namespace omvi::platform::gtk
