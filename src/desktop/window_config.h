// How one web-view window is made: its page, size and flags. The configured
// windows are made hidden at start; others are made at run time.
#pragma once

#include <optional>
#include <string>

#include "desktop/geometry.h"

namespace omvi::desktop {

struct WindowConfig {
  std::string label;         // "main", "captions", ...
  std::string page;          // path below the asset root, "index.html"
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  bool decorated = true;
  bool shadow = true;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool focus = true;           // takes the keyboard focus when first shown
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;
  bool accept_first_mouse = false;  // honoured on macOS only; kept for completeness
  bool transparent = true;
  bool visible = false;
  bool minimizable = true;
  bool closable = true;
  bool file_drop = true;       // dropped files are reported to the page
  // Media and audio may start without a user gesture (the intro film's
  // sound, the player's video); without it an audio context never runs
  // until the user clicks.
  bool autoplay = false;
};

}  // namespace omvi::desktop
