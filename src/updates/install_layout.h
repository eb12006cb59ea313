// Where an updatable Omvi lives and how a new version goes in.
//
//   <root>/versions/<version>/…   one complete install tree per version
//   <root>/current                a symbolic link "versions/<version>"
//
// The program is started through <root>/current. An install unpacks the new
// tree to versions/<v>.partial, flushes it, renames it to versions/<v> and
// then flips `current` by renaming a new link over it, so `current` names a
// complete tree at every instant, also across a crash. A failure before the
// flip removes what was written; the old tree is removed only once the new
// version has started (remove_other_versions).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/result.h"
#include "updates/package.h"

namespace omvi::updates {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path program;  // the program's path inside a version tree
  std::string version;            // the folder name `current` points at
};

// From the running program's resolved path (/proc/self/exe). An error says
// why updates cannot be installed: not started from such a layout (a build
// tree), or <root> not writable (a system package). Blocking (file system).
Result<InstallLayout, std::string> find_install_layout(const std::filesystem::path& program);

// The path to start the program again through: <root>/current/<program>
// when it runs from a layout, else `program` itself.
std::filesystem::path restart_path(const std::filesystem::path& program);

enum class InstallStep { extract, fsync, rename, flip };
const char* to_string(InstallStep step);
// Called before each step; an error fails the install there (tests inject
// faults with it).
using InstallStepHook = std::function<Result<void, std::string>(InstallStep)>;

// Installs the package (already verified by the caller) as `version`, which
// must be its manifest's. Returns the path to start the new version through.
// Blocking.
Result<std::filesystem::path, std::string> install_tree(const InstallLayout& layout, std::span<const std::uint8_t> zip,
                                                        const std::string& version, const PackageLimits& limits = {},
                                                        const InstallStepHook& hook = {});

// Removes every entry of versions/ but the one `current` names (older trees
// and leftovers of interrupted installs). Blocking; failures are ignored.
void remove_other_versions(const InstallLayout& layout);

}  // namespace omvi::updates
