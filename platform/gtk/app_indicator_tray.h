// The tray over libayatana-appindicator3: a StatusNotifierItem exported on the
// session bus with its GtkMenu as a dbusmenu. Without a StatusNotifier host
// (no watcher on the bus) the item stays exported and registers once one
// appears; the program runs on either way.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "desktop/seams.h"

namespace omvi::platform::gtk {

// How the tray makes sure its item registers with a StatusNotifier watcher.
// libayatana-appindicator 0.5.92 fetches the session bus and watches for the
// watcher at the same time; when the watcher's appearance is handled first, the
// indicator never registers and never tries again. So once a watcher is on the
// bus, an item that has not registered within `limit` is made anew (same id,
// menu, icon, title and status), at most `retries` times per appearance of the
// watcher.
struct TrayRegistration {
  core::Clock::duration limit = std::chrono::seconds(5);
  int retries = 3;
};

// Any thread; nothing of GTK is touched before build() runs on the main
// thread. `id` names the item on the bus. `icon_png` is decoded by build() (a
// picture that does not decode is its error); the decoded icon is written as
// a file into a private folder of the user's runtime directory, where the
// indicator hands it to the host, and removed when the tray goes. `clock`
// measures the registration limit and must outlive the tray. The tray must be
// dropped on the main thread.
std::shared_ptr<desktop::Tray> make_app_indicator_tray(std::string id, std::span<const uint8_t> icon_png,
                                                       core::LogSink& log, core::Clock& clock,
                                                       TrayRegistration registration = {});

}  // namespace omvi::platform::gtk
