// Where Omvi keeps its files.
//   config dir:      $XDG_CONFIG_HOME/com.ulmar.omvi   (default ~/.config/...)
//   data dir:        $XDG_DATA_HOME/com.ulmar.omvi     (default ~/.local/share/...)
//   local data dir:  $XDG_DATA_HOME/Omvi               (the product-named folder
//                    for "turned-down.json")
// Relative XDG values are ignored, as the XDG base-directory rules require. The
// directories are not created here.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace omvi::core {

struct AppPaths {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path local_data_dir;
  std::filesystem::path models_dir() const { return data_dir / "models"; }
};

// Looks up an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// From the process environment (HOME, or the password database when HOME is
// unset). Fails only when no home directory can be found. Any thread.
Result<AppPaths, std::string> app_paths();
Result<AppPaths, std::string> app_paths(const EnvLookup& env);
// The same rules for another identifier and product name (a test instance of
// the desktop keeps its own folders).
Result<AppPaths, std::string> app_paths(const EnvLookup& env, std::string_view identifier,
                                        std::string_view product_name);
// The process environment as an EnvLookup.
const char* process_env(const char* name);

}  // namespace omvi::core
