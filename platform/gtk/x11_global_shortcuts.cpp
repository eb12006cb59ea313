/*
 * Turns accelerators into keycode and modifier pairs, grabs them on the root window and maps
 * incoming key events back to the handler. The grab table is keyed without lock bits, so
 * registration and event lookup meet on the same pair whatever CapsLock and NumLock are doing. A
 * second set holds the keycodes now down; it separates a first press from its repeats and lets a
 * release through only after a reported press.
 */
#include "platform/gtk/x11_global_shortcuts.h"

#include "platform/gtk/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <string_view>

namespace omvi::platform::gtk {
namespace {

// Strips lock and mouse button bits from an event's state: Control with NumLock on Mod2 arrives as
// 0x14 and is looked up as 0x04.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

X11GlobalShortcuts::X11GlobalShortcuts(Display* display, Handler handler)
    : display_(display), handler_(std::move(handler)) {
  // Held keys then repeat as presses only, without the fake releases between them.
  XkbSetDetectableAutoRepeat(display_, True, nullptr);
  const KeyCode numlock = XKeysymToKeycode(display_, XK_Num_Lock);
  if (XModifierKeymap* map = XGetModifierMapping(display_)) {
    // The map has eight rows of max_keypermod keycodes, one row per modifier bit; NumLock found in
    // row 4 gives 1 << 4, which is Mod2Mask. Unused slots hold 0, so a keyboard without NumLock
    // must not be searched for.
    for (int mod = 0; mod < 8 && numlock != 0; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == numlock) numlock_mask_ = 1u << mod;
    XFreeModifiermap(map);
  }
  if (numlock_mask_ == 0) numlock_mask_ = Mod2Mask;
}

X11GlobalShortcuts::~X11GlobalShortcuts() { clear(); }

// `i` must be 0 to 3; grabbing and releasing both walk this same order.
unsigned X11GlobalShortcuts::ignored_mask_variant(int i) const {
  const unsigned variants[4] = {0, LockMask, numlock_mask_, LockMask | numlock_mask_};
  return variants[i];
}

desktop::DesktopResult<X11GlobalShortcuts::Grab> X11GlobalShortcuts::to_grab(
    const desktop::Accelerator& accelerator) const {
  const KeySym sym = keysym_of(accelerator.code);
  if (sym == NoSymbol) return unexpected("no such key: " + accelerator.code);
  const KeyCode keycode = XKeysymToKeycode(display_, sym);
  if (keycode == 0) return unexpected("the keyboard has no key " + accelerator.code);
  return Grab{keycode, x_modifiers(accelerator.modifiers)};
}

desktop::DesktopResult<void> X11GlobalShortcuts::register_shortcut(const desktop::Accelerator& accelerator) {
  auto grab = to_grab(accelerator);
  if (!grab) return unexpected(grab.error());
  // X lets a client repeat its own grab without an error, so a duplicate has to be caught here.
  if (grabs_.count(*grab)) return unexpected("the shortcut " + accelerator.to_string() + " is already registered");
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display_);
  const Window root = DefaultRootWindow(display_);
  int failed_at = -1;
  int error = 0;
  for (int i = 0; i < 4; ++i) {
    // Grab errors arrive asynchronously; popping the trap waits for the server, which ties the
    // error to this variant.
    gdk_x11_display_error_trap_push(gdk);
    XGrabKey(display_, grab->keycode, grab->modifiers | ignored_mask_variant(i), root, True, GrabModeAsync,
             GrabModeAsync);
    error = gdk_x11_display_error_trap_pop(gdk);
    if (error != 0) {
      failed_at = i;
      break;
    }
  }
  // All four variants or none: a failure at index 2 releases 0 and 1 again.
  if (failed_at >= 0) {
    gdk_x11_display_error_trap_push(gdk);
    for (int i = 0; i < failed_at; ++i)
      XUngrabKey(display_, grab->keycode, grab->modifiers | ignored_mask_variant(i), root);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    if (error == BadAccess) return unexpected(std::string("the shortcut is held by another program"));
    return unexpected("the shortcut could not be grabbed (X error " + std::to_string(error) + ")");
  }
  grabs_.emplace(*grab, accelerator);
  return {};
}

desktop::DesktopResult<void> X11GlobalShortcuts::unregister_shortcut(const desktop::Accelerator& accelerator) {
  auto grab = to_grab(accelerator);
  if (!grab) return unexpected(grab.error());
  if (!grabs_.count(*grab)) return unexpected("the shortcut " + accelerator.to_string() + " is not registered");
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display_);
  gdk_x11_display_error_trap_push(gdk);
  for (int i = 0; i < 4; ++i)
    XUngrabKey(display_, grab->keycode, grab->modifiers | ignored_mask_variant(i), DefaultRootWindow(display_));
  const int error = gdk_x11_display_error_trap_pop(gdk);
  if (error != 0) return unexpected("the shortcut could not be released (X error " + std::to_string(error) + ")");
  grabs_.erase(*grab);
  // If the key is still down, its coming release is then passed on as not handled.
  pressed_.erase(grab->keycode);
  return {};
}

bool X11GlobalShortcuts::is_registered(const desktop::Accelerator& accelerator) const {
  auto grab = to_grab(accelerator);
  return grab && grabs_.count(*grab) > 0;
}

void X11GlobalShortcuts::clear() {
  if (grabs_.empty()) return;
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display_);
  if (gdk) gdk_x11_display_error_trap_push(gdk);
  for (const auto& [grab, acc] : grabs_)
    for (int i = 0; i < 4; ++i)
      XUngrabKey(display_, grab.keycode, grab.modifiers | ignored_mask_variant(i), DefaultRootWindow(display_));
  if (gdk) gdk_x11_display_error_trap_pop_ignored(gdk);
  grabs_.clear();
  pressed_.clear();
}

bool X11GlobalShortcuts::handle_event(const XEvent& event) {
  if (event.type != KeyPress && event.type != KeyRelease) return false;
  const XKeyEvent& key = event.xkey;
  const auto keycode = static_cast<KeyCode>(key.keycode);
  if (event.type == KeyRelease) {
    // Matched by keycode without modifiers, because Control may be let go before the key and the
    // release then no longer carries it.
    if (!pressed_.erase(keycode)) return false;
    for (const auto& [grab, acc] : grabs_)
      if (grab.keycode == keycode) {
        const desktop::Accelerator released = acc;  // the handler may unregister it
        handler_(released, desktop::ShortcutState::released);
        return true;
      }
    return true;
  }
  auto it = grabs_.find(Grab{keycode, key.state & kModifierMask});
  if (it == grabs_.end()) return false;
  // Relies on the detectable auto-repeat set in the constructor; with fake releases in between,
  // each repeat would look like a new press.
  if (!pressed_.insert(keycode).second) return true;  // auto-repeat while held
  const desktop::Accelerator pressed = it->second;  // the handler may unregister it
  handler_(pressed, desktop::ShortcutState::pressed);
  return true;
}

}  // namespace omvi::platform::gtk
