// The X keysym and modifier mask of an accelerator's parts. GDK's key values
// and modifier types are the same numbers, so GTK accelerators use them too.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string_view>

namespace omvi::platform::gtk {

// The keysym of a key code as the pages write it ("KeyT", "F5", "Space");
// NoSymbol for a code without one.
KeySym keysym_of(std::string_view code);

// desktop::Modifier bits as an X modifier mask (Super is Mod4).
unsigned x_modifiers(uint8_t modifiers);

}  // namespace omvi::platform::gtk
