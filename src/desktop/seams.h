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
  virtual Result<void, std::string> set_accelerator(const std::optional<std::string>& accelerator) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  struct Item {
    std::string id;
    std::string text;
  };
  // Main thread. A missing tray host is not an error.
  virtual Result<std::vector<std::shared_ptr<TrayMenuItem>>, std::string> build(
      const std::vector<Item>& items, std::function<void(const std::string& id)> on_click) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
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
