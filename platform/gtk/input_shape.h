// Click-through windows: an X11 input shape on the window. An empty input
// region lets every pointer event pass to the windows below; removing the
// shape gives the window its whole area back.
#pragma once

#include <gtk/gtk.h>

namespace omvi::platform::gtk {

// Main thread. Kept by GTK across hide, show and realize.
void set_pointer_passthrough(GtkWidget* window, bool on);

}  // namespace omvi::platform::gtk
