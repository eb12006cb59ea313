// Desktop notifications over libnotify (org.freedesktop.Notifications on the
// session bus).
#pragma once

#include <memory>
#include <string>

#include "desktop/seams.h"

namespace omvi::platform::gtk {

// Any thread. `app_name` is the sender's name the server shows.
std::shared_ptr<desktop::Notifier> make_libnotify_notifier(std::string app_name);

}  // namespace omvi::platform::gtk
