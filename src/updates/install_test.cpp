// Real installs into a temporary install folder: the package is written by
// tools/update_package and signed by the real minisign.
#include "updates/install_layout.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/update_signing.h"
#include "updates/updater.h"

namespace omvi::updates {
namespace {

using namespace omvi::testing;
namespace fs = std::filesystem;

// Every path under `root` with its content, link target or "dir".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map sorts by relative path, so two snapshots compare equal whatever order the folder
  // listing has.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them; `current` would otherwise show as
    // "dir" and a flip would go unnoticed.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      // The "*" marks owner-executable files, so a lost mode bit also counts as a difference.
      out[rel] = read_text(it->path()) + (static_cast<bool>(it->status().permissions() & fs::perms::owner_exec) ? "*" : "");
    }
  }
  return out;
}

// Builds an install at 0.1.9 and a signed package for 0.2.0, with an updater that knows the
// matching key. Both programs are scripts that print their version, so running one shows which
// tree it came from.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "omvi";
    write_text(root / "versions/0.1.9/bin/omvi-tiny", "#!/bin/sh\necho 0.1.9\n", true);
    fs::create_directory_symlink("versions/0.1.9", root / "current");
    write_text(dir / "tree/bin/omvi-tiny", "#!/bin/sh\necho 0.2.0\n", true);
    write_text(dir / "tree/lib/data.bin", std::string(5000, 'd'));
    const fs::path tool = fs::path(OMVI_BINARY_DIR) / "tools/update_package/update_package";
    // A failed assertion in SetUp keeps the test body from running, so no test works with a
    // missing package.
    ASSERT_EQ(run_command(quote(tool) + " " + quote(dir / "tree") + " 0.2.0 " + quote(dir / "omvi-0.2.0.zip")).code, 0);
    release.version = "0.2.0";
    release.url = "unused";
    release.signature = minisign.sign(dir / "omvi-0.2.0.zip", false);
    bytes = read_bytes(dir / "omvi-0.2.0.zip");
    UpdaterConfig config;
    config.public_key = minisign.key_line();
    config.current_version = "0.1.9";
    config.endpoint = "unused";
    // The updater is optional because its config needs the key line, which is filled in here
    // rather than at construction.
    updater.emplace(config);
  }

  // Members are constructed in this order: the folder must exist before the signing tool is given
  // its path, and it is destroyed after the tool.
  TempDir dir;
  MinisignTool minisign{dir.path()};
  fs::path root;
  Release release;
  std::vector<std::uint8_t> bytes;
  std::optional<Updater> updater;
};

TEST_F(UpdateInstall, UpdateInstallsAndTheProgramStartedThroughCurrentReportsTheNewVersion) {
  // The canonical path names versions/0.1.9 directly, so it keeps pointing at the old tree after
  // the flip.
  const fs::path started_as = fs::canonical(root / "current/bin/omvi-tiny");  // what /proc/self/exe names
  EXPECT_EQ(run_command(quote(started_as)).output, "0.1.9\n");
  auto layout = find_install_layout(started_as);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  EXPECT_EQ(layout->root, fs::canonical(root));
  EXPECT_EQ(layout->program, "bin/omvi-tiny");
  EXPECT_EQ(layout->version, "0.1.9");

  auto exec_path = updater->install(*layout, release, bytes);
  ASSERT_TRUE(exec_path.has_value()) << exec_path.error();
  // The returned path goes through `current` and not through versions/0.2.0, so it stays valid for
  // later updates.
  EXPECT_EQ(*exec_path, fs::canonical(root) / "current/bin/omvi-tiny");
  // The old program's own path still names the old tree; the restart goes through `current`.
  EXPECT_EQ(run_command(quote(started_as)).output, "0.1.9\n");
  EXPECT_EQ(restart_path(started_as), fs::canonical(root) / "current/bin/omvi-tiny");
  EXPECT_EQ(run_command(quote(*exec_path)).output, "0.2.0\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.2.0");
  EXPECT_FALSE(fs::exists(root / "versions/0.2.0.partial"));
  EXPECT_FALSE(fs::exists(root / ".current.new"));
  EXPECT_EQ(read_text(root / "versions/0.2.0/lib/data.bin"), std::string(5000, 'd'));

  // Once the new version runs, the old tree goes.
  auto new_layout = find_install_layout(fs::canonical(*exec_path));
  ASSERT_TRUE(new_layout.has_value());
  EXPECT_EQ(new_layout->version, "0.2.0");
  // Stands in for an interrupted install of a later version; the cleanup must remove it along with
  // 0.1.9.
  fs::create_directories(root / "versions/0.3.0.partial");
  remove_other_versions(*new_layout);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "versions")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"0.2.0"});
}

// Injects an error before each step in turn and compares the whole install folder with its state
// beforehand. All rounds share one folder, so a round that left something behind would also
// disturb the next.
TEST_F(UpdateInstall, AFailureAtAnyStepLeavesTheInstallByteIdentical) {
  const auto layout = find_install_layout(fs::canonical(root / "current/bin/omvi-tiny")).value();
  const auto before = snapshot(root);
  for (InstallStep failing : {InstallStep::extract, InstallStep::fsync, InstallStep::rename, InstallStep::flip}) {
    SCOPED_TRACE(to_string(failing));
    std::vector<InstallStep> reached;
    // The hook records the step before failing it, so the last entry shows that no later step was
    // started.
    auto result = updater->install(layout, release, bytes, [&](InstallStep step) -> Result<void, std::string> {
      reached.push_back(step);
      if (step == failing) return unexpected(std::string("injected"));
      return {};
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "injected");
    EXPECT_EQ(reached.back(), failing);
    // Failing at flip is the hardest case: versions/0.2.0 already has its final name and must be
    // removed again.
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(run_command(quote(root / "current/bin/omvi-tiny")).output, "0.1.9\n");
  }
  // A leftover partial tree of an interrupted install is replaced, not trusted.
  write_text(root / "versions/0.2.0.partial/bin/omvi-tiny", "#!/bin/sh\necho evil\n", true);
  ASSERT_TRUE(updater->install(layout, release, bytes).has_value());
  EXPECT_EQ(run_command(quote(root / "current/bin/omvi-tiny")).output, "0.2.0\n");
}

// Refusals that must come before the first write, which the unchanged snapshot shows. The cases
// differ in what is wrong: the bytes, the offered version, or a version that is not newer.
TEST_F(UpdateInstall, NothingIsWrittenWhenThePackageDoesNotVerify) {
  const auto layout = find_install_layout(fs::canonical(root / "current/bin/omvi-tiny")).value();
  const auto before = snapshot(root);
  auto flipped = bytes;
  // Flips one bit in the middle of the package; the signature was made over the original bytes.
  flipped[flipped.size() / 2] ^= 0x40;
  Release older = release;
  // The package still says 0.2.0 inside, so the offer and the signed manifest disagree although
  // the signature is valid.
  older.version = "0.1.5";
  struct Case {
    const char* name;
    Release release;
    const std::vector<std::uint8_t>* bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"flipped byte", release, &flipped, "signature"},
      {"offered version differs from the signed manifest", older, &bytes, "not the offered"},
  };
  for (const auto& c : cases) {
    auto result = updater->install(layout, c.release, *c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(snapshot(root), before) << c.name;
  }
  // Our own version again (a replayed package) is refused even when signed.
  UpdaterConfig config = updater->config();
  config.current_version = "0.2.0";
  // The layout still says 0.1.9, so the refusal has to come from the configured version and not
  // from install_tree's own check.
  auto replay = Updater(config).install(layout, release, bytes);
  ASSERT_FALSE(replay.has_value());
  EXPECT_NE(replay.error().find("not newer"), std::string::npos);
}

// Three ways not to be an install: no versions/ folder above the program, no `current` link, and a
// `current` that names 0.1.8 while the program sits in 0.1.9. All three end in the same error.
TEST(UpdateLayout, OnlyAnInstallFolderWithCurrentCounts) {
  TempDir dir;
  write_text(dir / "build/omvi", "x", true);
  write_text(dir / "a/versions/0.1.9/omvi", "x", true);  // no `current`
  write_text(dir / "b/versions/0.1.9/omvi", "x", true);
  write_text(dir / "b/versions/0.1.8/omvi", "x", true);
  fs::create_directory_symlink("versions/0.1.8", dir / "b/current");  // names another tree
  for (const fs::path& p : {dir / "build/omvi", dir / "a/versions/0.1.9/omvi", dir / "b/versions/0.1.9/omvi"}) {
    auto layout = find_install_layout(p);
    ASSERT_FALSE(layout.has_value()) << p;
    EXPECT_NE(layout.error().find("not started from an install folder"), std::string::npos);
  }
  // Outside a layout the path comes back as it was given, so a build tree restarts its own binary.
  EXPECT_EQ(restart_path(dir / "build/omvi"), dir / "build/omvi");
}

}  // namespace
}  // namespace omvi::updates
