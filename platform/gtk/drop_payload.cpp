#include "platform/gtk/drop_payload.h"

#include <glib.h>

namespace omvi::platform::gtk {

std::optional<desktop::Json> dropped_files_payload(const std::vector<std::string>& uris, int x, int y) {
  desktop::Json paths = desktop::Json::array();
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) continue;
    paths.push_back(path);
    g_free(path);
  }
  if (paths.empty()) return std::nullopt;
  return desktop::Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
}

}  // namespace omvi::platform::gtk
