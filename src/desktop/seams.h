// Desktop facilities that come with the tray work: the tray icon and menu,
// notifications, dialogs and start at login. Declared here so the program can
// be written against them; their GTK realisations are added beside the rest of
// platform/gtk.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace omvi::desktop {

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  // Main thread.
  virtual Result<void, std::string> set_text(const std::string& text) = 0;
  // Main thread. An accelerator as the pages write it ("Control+Shift+KeyT",
  // "CmdOrCtrl+Q"); none removes it. Text that does not read as one is an error
  // and leaves the item as it was.
  virtual Result<void, std::string> set_accelerator(const std::optional<std::string>& accelerator) = 0;
};

// The tray icon and its menu.
class Tray {
 public:
  virtual ~Tray() = default;
  struct Item {
    std::string id;  // handed to on_click; empty for a separator
    std::string text;
    std::optional<std::string> accelerator;  // shown beside the text
    bool separator = false;
  };
  // Main thread, once. Builds the menu from `items` in order and the icon with
  // `tooltip`; a click on an item calls `on_click` with its id on the main
  // thread. Returns one handle per item, in order (null for separators). A
  // missing tray host is not an error: the icon appears when one comes.
  virtual Result<std::vector<std::shared_ptr<TrayMenuItem>>, std::string> build(
      const std::vector<Item>& items, const std::string& tooltip,
      std::function<void(const std::string& id)> on_click) = 0;
};

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Any thread. Fails when no notification server answers.
  virtual Result<void, std::string> notify(const std::string& title, const std::string& body) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Any thread; blocks the caller, never the main loop.
  virtual std::optional<std::string> pick_file(const std::string& title,
                                               const std::vector<std::string>& extensions) = 0;
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<void, std::string> enable() = 0;
  virtual Result<void, std::string> disable() = 0;
  virtual Result<bool, std::string> is_enabled() = 0;
};

}  // namespace omvi::desktop
