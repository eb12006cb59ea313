// Desktop-wide shortcuts through XGrabKey on the root window. Each shortcut is
// grabbed with every combination of CapsLock and NumLock so that it works with
// either on. A grab refused with BadAccess means another program holds it.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <set>

#include "desktop/desktop.h"

namespace omvi::platform::gtk {

class X11GlobalShortcuts final : public desktop::GlobalShortcuts {
 public:
  using Handler = std::function<void(const desktop::Accelerator&, desktop::ShortcutState)>;

  // Main thread. `display` is GDK's connection; key events reach handle_event
  // through GDK's event filter.
  X11GlobalShortcuts(Display* display, Handler handler);
  ~X11GlobalShortcuts() override;

  desktop::DesktopResult<void> register_shortcut(const desktop::Accelerator& accelerator) override;
  desktop::DesktopResult<void> unregister_shortcut(const desktop::Accelerator& accelerator) override;
  bool is_registered(const desktop::Accelerator& accelerator) const override;

  // Main thread. True when the event was a registered shortcut's press or
  // release (auto-repeated presses are swallowed and not reported).
  bool handle_event(const XEvent& event);

  // Ungrabs everything (before the display closes).
  void clear();

 private:
  struct Grab {
    KeyCode keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    bool operator<(const Grab& o) const {
      return keycode != o.keycode ? keycode < o.keycode : modifiers < o.modifiers;
    }
  };
  desktop::DesktopResult<Grab> to_grab(const desktop::Accelerator& accelerator) const;
  unsigned ignored_mask_variant(int i) const;

  Display* display_;
  Handler handler_;
  unsigned numlock_mask_ = 0;
  std::map<Grab, desktop::Accelerator> grabs_;
  std::set<KeyCode> pressed_;
};

}  // namespace omvi::platform::gtk
