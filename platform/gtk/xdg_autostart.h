// Start at login on Linux: an XDG autostart entry
// `$XDG_CONFIG_HOME/autostart/<identifier>.desktop` (default ~/.config)
// that runs the program. Written atomically; removing it disables the start.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/seams.h"

namespace omvi::platform::gtk {

class XdgAutostart final : public desktop::Autostart {
 public:
  // `autostart_dir`: the folder of autostart entries; `exe`: the program.
  XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string product_name,
               std::filesystem::path exe);
  // The folder from the environment: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
  static std::filesystem::path default_dir();

  Result<void, std::string> enable() override;
  Result<void, std::string> disable() override;
  Result<bool, std::string> is_enabled() override;

  const std::filesystem::path& entry_path() const { return entry_; }
  // The entry's text (Exec quoted as the desktop entry format asks).
  std::string entry_text() const;

 private:
  std::filesystem::path entry_;
  std::string product_name_;
  std::filesystem::path exe_;
};

}  // namespace omvi::platform::gtk
