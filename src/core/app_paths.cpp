/*
 * Works out the config and data directories from environment lookups. The shorter overloads fill
 * in the process environment and the product's own names, then hand over to the three-argument
 * one, which applies the rules. Variables are read only through the given lookup, and the password
 * database is asked at most once per call.
 */
#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/build_info.h"

namespace omvi::core {

namespace fs = std::filesystem;

namespace {

std::string home_from_passwd() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with found left null. pw_dir points into buf, so it is copied
  // into the returned string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

Result<AppPaths, std::string> app_paths(const EnvLookup& env, std::string_view identifier,
                                        std::string_view product_name) {
  auto absolute = [&](const char* name) -> std::string {
    const char* v = env(name);
    // Empty counts as unset, and so does a relative HOME.
    return (v && v[0] == '/') ? std::string(v) : std::string();
  };
  std::string home = absolute("HOME");
  auto base = [&](const char* var, const char* fallback) -> Result<fs::path, std::string> {
    if (std::string v = absolute(var); !v.empty()) return fs::path(v);
    // Reached only without a usable variable; home is captured by reference, so the second call
    // reuses it.
    if (home.empty()) home = home_from_passwd();
    if (home.empty()) return unexpected(std::string("no home directory: set HOME or ") + var);
    return fs::path(home) / fallback;
  };
  auto config = base("XDG_CONFIG_HOME", ".config");
  if (!config) return unexpected(config.error());
  auto data = base("XDG_DATA_HOME", ".local/share");
  if (!data) return unexpected(data.error());
  return AppPaths{*config / identifier, *data / identifier, *data / product_name};
}

Result<AppPaths, std::string> app_paths(const EnvLookup& env) {
  return app_paths(env, std::string(kAppIdentifier), std::string(kProductName));
}

const char* process_env(const char* name) { return std::getenv(name); }

Result<AppPaths, std::string> app_paths() { return app_paths(process_env); }

}  // namespace omvi::core
