/*
 * Turns a widget's pointer input off with an empty region and on again with null.
 */
#include "platform/gtk/input_shape.h"

namespace omvi::platform::gtk {

void set_pointer_passthrough(GtkWidget* window, bool on) {
  if (!on) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, empty);
  // GTK keeps its own copy.
  cairo_region_destroy(empty);
}

}  // namespace omvi::platform::gtk
