// RAII owners for the GLib/GObject handles this layer keeps.
#pragma once

#include <memory>

#include <glib-object.h>

namespace omvi::platform::gtk {

// Drops one reference, not the object: a GObjectPtr must be given a reference it owns, or a
// borrowed one is released once too often.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// g_free accepts null, so no check is needed.
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace omvi::platform::gtk
