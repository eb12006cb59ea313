// Real X input on the test services' Xvfb through XTest: keys, chords and the
// pointer. Include after the test headers: Xlib's macros (None, Bool, Status)
// would clash with them.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <utility>

namespace omvi::testing {

class XClient {
 public:
  XClient() : d_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  Display* get() { return d_; }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down, CurrentTime);
    XSync(d_, False);
  }
  // Presses and releases `key` with the modifiers held.
  void chord(std::initializer_list<KeySym> mods, KeySym k) {
    for (auto m : mods) key(m, true);
    key(k, true);
    key(k, false);
    for (auto m : mods) key(m, false);
  }
  // Moves the pointer to (x, y) on the screen.
  void move(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
  }
  void button(bool down, unsigned int which = 1) {
    XTestFakeButtonEvent(d_, which, down, CurrentTime);
    XSync(d_, False);
  }
  // Presses the first button at the path's first point, moves through the
  // rest and releases at the last.
  void drag(std::initializer_list<std::pair<int, int>> path) {
    bool pressed = false;
    for (const auto& [x, y] : path) {
      move(x, y);
      if (!pressed) button(pressed = true);
    }
    if (pressed) button(false);
  }

 private:
  Display* d_;
};

}  // namespace omvi::testing
