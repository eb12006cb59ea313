/*
 * Finds the install folder a program runs from and swaps in a new version there. The lookup walks
 * up from the executable to the folder below versions/ and yields the layout that the install and
 * the cleanup work on. An install goes through extract, fsync, rename and flip in that order, with
 * the hook asked before each, and errors up to the flip go through one cleanup path. Cleanup of
 * older trees is a separate call, meant for after the new version has started.
 */
#include "updates/install_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace omvi::updates {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersions = "versions";
constexpr const char* kCurrent = "current";

bool sync_path(const fs::path& p) {
  // A read-only descriptor is enough for fsync and also opens folders; O_NOFOLLOW refuses a path
  // whose last part is a symbolic link.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Files are flushed as they are written; the folders that name them are
// flushed here, deepest first.
Result<void, std::string> sync_tree(const fs::path& dir) {
  std::error_code ec;
  // The walk lists a folder before its contents, so going backwards flushes children before
  // parents and `dir` itself last.
  std::vector<fs::path> dirs{dir};
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // A failed walk also ends the loop, so this tells it apart from a finished one.
  if (ec) return unexpected("flushing the update failed: " + ec.message());
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (!sync_path(*it)) return unexpected(std::string("flushing the update failed: ") + std::strerror(errno));
  return {};
}

Result<void, std::string> run_hook(const InstallStepHook& hook, InstallStep step) {
  if (!hook) return {};
  return hook(step);
}

}  // namespace

const char* to_string(InstallStep step) {
  switch (step) {
    case InstallStep::extract: return "extract";
    case InstallStep::fsync: return "fsync";
    case InstallStep::rename: return "rename";
    case InstallStep::flip: return "flip";
  }
  return "?";
}

Result<InstallLayout, std::string> find_install_layout(const fs::path& program) {
  std::error_code ec;
  // Resolving links turns a start through `current` into the real path below versions/.
  const fs::path exe = fs::weakly_canonical(program, ec);
  if (ec) return unexpected("the program's path does not resolve: " + ec.message());
  // For /opt/omvi/versions/0.1.9/bin/omvi the walk passes bin, stops at 0.1.9, and gives the root
  // /opt/omvi and the program bin/omvi.
  for (fs::path tree = exe.parent_path(); tree.has_relative_path(); tree = tree.parent_path()) {
    if (tree.parent_path().filename() != kVersions) continue;
    const fs::path root = tree.parent_path().parent_path();
    const fs::path current = root / kCurrent;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) break;
    const fs::path target = fs::canonical(current, ec);
    // A tree that `current` does not name is refused; install_tree relies on layout.version being
    // the tree in use.
    if (ec || target != tree) break;
    // Both folders are written to: the link is replaced in the root, the trees in versions/.
    if (::access(root.c_str(), W_OK) != 0 || ::access((root / kVersions).c_str(), W_OK) != 0)
      return unexpected("no updates: " + root.string() + " is not writable (a system install updates with its package manager)");
    return InstallLayout{root, exe.lexically_relative(tree), tree.filename().string()};
  }
  return unexpected("no updates: not started from an install folder with versions/ and current");
}

fs::path restart_path(const fs::path& program) {
  std::error_code ec;
  const fs::path exe = fs::weakly_canonical(program, ec);
  for (fs::path tree = exe.parent_path(); !ec && tree.has_relative_path(); tree = tree.parent_path()) {
    if (tree.parent_path().filename() != kVersions) continue;
    const fs::path root = tree.parent_path().parent_path();
    // Unlike find_install_layout, this accepts a `current` that names another tree, which is the
    // normal state right after a flip.
    if (fs::is_symlink(fs::symlink_status(root / kCurrent, ec))) return root / kCurrent / exe.lexically_relative(tree);
    break;
  }
  return program;
}

Result<fs::path, std::string> install_tree(const InstallLayout& layout, std::span<const std::uint8_t> zip,
                                           const std::string& version, const PackageLimits& limits,
                                           const InstallStepHook& hook) {
  // The version becomes one path component, so a slash or ".." would lead out of versions/.
  if (version.empty() || version.find('/') != std::string::npos || version == "." || version == "..")
    return unexpected("not a version folder name: " + version);
  // The rename step deletes any tree of the same name, which here would be the running one.
  if (version == layout.version) return unexpected("version " + version + " is the one running");
  const fs::path versions = layout.root / kVersions;
  const fs::path partial = versions / (version + ".partial");
  const fs::path final_tree = versions / version;
  const fs::path next_link = layout.root / ".current.new";
  std::error_code ec;
  bool renamed = false;
  auto fail = [&](std::string why) -> Result<fs::path, std::string> {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    // Until the rename has happened, a tree under the final name is not this install's and is left
    // alone.
    if (renamed) fs::remove_all(final_tree, ignored);
    fs::remove(next_link, ignored);
    return unexpected(std::move(why));
  };

  // A leftover of an interrupted install is not trusted: unpack afresh.
  fs::remove_all(partial, ec);
  if (auto ok = run_hook(hook, InstallStep::extract); !ok) return fail(ok.error());
  // An existing folder returns false without an error code, so a leftover that could not be
  // removed stops the install too.
  if (!fs::create_directory(partial, ec) || ec) return fail("unpacking the update failed: " + ec.message());
  if (auto ok = extract_package(zip, partial, limits); !ok) return fail(ok.error());

  if (auto ok = run_hook(hook, InstallStep::fsync); !ok) return fail(ok.error());
  if (auto ok = sync_tree(partial); !ok) return fail(ok.error());

  if (auto ok = run_hook(hook, InstallStep::rename); !ok) return fail(ok.error());
  // A folder cannot be renamed over one that has contents, so an earlier tree of this version goes
  // first.
  fs::remove_all(final_tree, ec);  // never `current`'s tree: that is layout.version
  fs::rename(partial, final_tree, ec);
  if (ec) return fail("installing the update failed: " + ec.message());
  renamed = true;
  // The new name must be on disk before `current` points at it.
  if (!sync_path(versions)) return fail(std::string("flushing the update failed: ") + std::strerror(errno));

  if (auto ok = run_hook(hook, InstallStep::flip); !ok) return fail(ok.error());
  fs::remove(next_link, ec);
  // The target is relative to the link's own folder, for example "versions/0.2.0", so it holds if
  // the root is moved.
  fs::create_symlink(fs::path(kVersions) / version, next_link, ec);
  if (ec) return fail("switching to the update failed: " + ec.message());
  // Rename replaces the link itself rather than following it, so there is no moment without a
  // `current`.
  fs::rename(next_link, layout.root / kCurrent, ec);
  if (ec) return fail("switching to the update failed: " + ec.message());
  (void)sync_path(layout.root);  // the flip is done; a lost flush only means the old version starts once more
  return layout.root / kCurrent / layout.program;
}

void remove_other_versions(const InstallLayout& layout) {
  std::error_code ec;
  const fs::path keep = fs::canonical(layout.root / kCurrent, ec);
  // Without a resolved `current` nothing is known to be worth keeping, so nothing is deleted.
  if (ec) return;
  for (const auto& entry : fs::directory_iterator(layout.root / kVersions, ec)) {
    std::error_code inner;
    if (fs::equivalent(entry.path(), keep, inner)) continue;
    fs::remove_all(entry.path(), inner);
  }
}

}  // namespace omvi::updates
