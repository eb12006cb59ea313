// The program's fixed configuration: identity, the configured windows and the
// one capability that says which of the desktop layer's own page commands the
// pages may use. Built once at start; immutable afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/window_config.h"

namespace omvi::shell {

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
};

// Which windows may use which of the desktop layer's own page commands. The
// program's commands are open to every window and are not checked here.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // labels it covers
  bool local_only = true;                // our own pages only, no remote origin
  std::vector<std::string> permissions;  // permission sets, as named by the desktop layer

  // Any thread. `permission` is one command's permission ("event:emit").
  bool allows(std::string_view window, std::string_view permission) const;
};

struct AppContext {
  std::string identifier;  // "com.ulmar.omvi"
  std::string product_name;
  std::string version;
  SemVer semver;
  PackageInfo package;
  std::vector<desktop::WindowConfig> windows;  // in the order they are made
  Capability capability;
};

// Builds the whole context from literal data; does no input or output.
AppContext build_generated_context();
// What the context thread runs.
AppContext enter_generated_context();

}  // namespace omvi::shell
