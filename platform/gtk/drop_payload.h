// What a window's page receives when files are dropped on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/command_request.h"

namespace omvi::platform::gtk {

// {phase: "drop", paths: [absolute local paths], position: {x, y}} for the
// "window://drop" event, from the dropped URIs; URIs that are not local files
// are left out. None when no local file remains.
std::optional<desktop::Json> dropped_files_payload(const std::vector<std::string>& uris, int x, int y);

// What a drag over the window reports before any drop: {phase: "enter"} when
// it comes over the page, {phase: "leave"} when it leaves or ends (also
// before a drop).
desktop::Json drag_hover_payload(bool inside);

}  // namespace omvi::platform::gtk
