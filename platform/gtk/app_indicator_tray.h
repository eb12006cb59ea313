// The tray over libayatana-appindicator3: a StatusNotifierItem exported on the
// session bus with its GtkMenu as a dbusmenu. Without a StatusNotifier host
// (no watcher on the bus) the item stays exported and registers once one
// appears; the program runs on either way.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/log.h"
#include "desktop/seams.h"

namespace omvi::platform::gtk {

// Any thread; nothing of GTK is touched before build() runs on the main
// thread. `id` names the item on the bus. `icon_png` is decoded by build() (a
// picture that does not decode is its error); the decoded icon is written as
// a file into a private folder of the user's runtime directory, where the
// indicator hands it to the host, and removed when the tray goes. The tray
// must be dropped on the main thread.
std::shared_ptr<desktop::Tray> make_app_indicator_tray(std::string id, std::span<const uint8_t> icon_png,
                                                       core::LogSink& log);

}  // namespace omvi::platform::gtk
