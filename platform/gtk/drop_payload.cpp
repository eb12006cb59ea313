/*
 * Builds the JSON for drags and drops, letting GLib decide which URIs are local files and decode
 * them.
 */
#include "platform/gtk/drop_payload.h"

#include <glib.h>

namespace omvi::platform::gtk {

std::optional<desktop::Json> dropped_files_payload(const std::vector<std::string>& uris, int x, int y) {
  desktop::Json paths = desktop::Json::array();
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) continue;
    paths.push_back(path);
    // push_back has copied the text into a JSON string, so the GLib buffer can go.
    g_free(path);
  }
  if (paths.empty()) return std::nullopt;
  return desktop::Json{{"phase", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
}

desktop::Json drag_hover_payload(bool inside) { return desktop::Json{{"phase", inside ? "enter" : "leave"}}; }

}  // namespace omvi::platform::gtk
