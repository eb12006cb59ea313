/*
 * Tests the parts of the updater that need no server: version comparison, parsing of the release
 * description, the checks on packages, and the packaging tool. Most are tables of cases run in a
 * loop, with the case's name or input in the failure message. The package cases build a zip for
 * each row and give it to both read_package and extract_package, while the tool test runs the real
 * program and reads its output back.
 */
#include "updates/package.h"

#include <gtest/gtest.h>

#include "updates/semver.h"
#include "tests/support/update_signing.h"
#include "updates/updater.h"

namespace omvi::updates {
namespace {

using namespace omvi::testing;
namespace fs = std::filesystem;

// is_newer_version returns false both for "not newer" and for "not a version". Rows such as
// "v0.2.0", "0.02.0" and "0.2.0-01" therefore use numbers above 0.1.9: read loosely they would
// count as newer, so false shows that they were refused.
TEST(UpdateVersion, SemanticVersionRules) {
  const struct {
    const char* offered;
    const char* ours;
    bool newer;
  } cases[] = {
      {"0.2.0", "0.1.9", true},          {"0.1.10", "0.1.9", true},       {"1.0.0", "0.99.99", true},
      {"0.1.9", "0.1.9", false},         {"0.1.8", "0.1.9", false},       {"0.2.0-beta.1", "0.1.9", true},
      {"0.1.9-rc.1", "0.1.9", false},    {"0.1.9", "0.1.9-rc.1", true},   {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-rc.a", "1.0.0-rc.9", true}, {"1.0.0-rc.1.1", "1.0.0-rc.1", true}, {"0.1.9+build.5", "0.1.9", false},
      {"v0.2.0", "0.1.9", false},        {"0.02.0", "0.1.9", false},      {"0.2", "0.1.9", false},
      {"0.2.0.1", "0.1.9", false},       {" 0.2.0", "0.1.9", false},      {"0.2.0-", "0.1.9", false},
      {"0.2.0-01", "0.1.9", false},      {"", "0.1.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, c.ours), c.newer) << c.offered << " vs " << c.ours;
}

// Checks only whether a description is accepted. Version, url and signature are required strings;
// notes may be absent or null but not another type, and a repeated key or trailing text fails the
// whole description.
TEST(UpdateRelease, DescriptionIsReadStrictly) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"complete", R"({"version":"0.2.0","url":"https://x/p.zip","signature":"s","notes":"n","pub_date":"d"})", true},
      {"notes and date absent", R"({"version":"0.2.0","url":"u","signature":"s"})", true},
      {"notes null", R"({"version":"0.2.0","url":"u","signature":"s","notes":null})", true},
      {"no signature", R"({"version":"0.2.0","url":"u"})", false},
      {"version a number", R"({"version":2,"url":"u","signature":"s"})", false},
      {"version not semantic", R"({"version":"2.0","url":"u","signature":"s"})", false},
      {"notes an array", R"({"version":"0.2.0","url":"u","signature":"s","notes":[]})", false},
      {"duplicate url", R"({"version":"0.2.0","url":"u","url":"v","signature":"s"})", false},
      {"trailing text", R"({"version":"0.2.0","url":"u","signature":"s"} x)", false},
      {"not an object", R"(["0.2.0"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release(c.text).has_value(), c.ok) << c.name;
  // The placeholders become the same values as kTarget and kArch.
  EXPECT_EQ(expand_endpoint("https://u/updates/{{target}}-{{arch}}.json"), "https://u/updates/linux-x86_64.json");
}

TEST(UpdatePackage, EntriesAreCheckedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string manifest = R"({"version":"0.2.0","target":"linux","arch":"x86_64"})";
  // Put first in the cases that are not about the manifest, so that a missing manifest cannot be
  // the reason they fail.
  const ZipEntry m{std::string(kManifestName), manifest};
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    PackageLimits limits;
    const char* error_part;  // nullptr: valid
  };
  // The limit cases count the manifest too: it makes three files with "a" and "b" against a limit
  // of 2, and its bytes push the 1000-byte entry over a limit of 1000.
  const Case cases[] = {
      {"valid", {m, {"bin/", "", S_IFDIR | 0755}, {"bin/omvi", "x", S_IFREG | 0755}, {"no-unix-mode", "y", 0}}, {}, nullptr},
      {"absolute name", {m, {"/etc/passwd", "x"}}, {}, "unsafe"},
      {"parent step", {m, {"bin/../../x", "x"}}, {}, "unsafe"},
      {"dot step", {m, {"./x", "x"}}, {}, "unsafe"},
      {"empty step", {m, {"a//x", "x"}}, {}, "unsafe"},
      {"backslash", {m, {"a\\..\\x", "x"}}, {}, "unsafe"},
      {"symbolic link", {m, {"lib", "/etc", S_IFLNK | 0777}}, {}, "link or special"},
      {"device", {m, {"dev", "", S_IFCHR | 0644}}, {}, "link or special"},
      {"fifo", {m, {"fifo", "", S_IFIFO | 0644}}, {}, "link or special"},
      // libzip's own consistency check already refuses the zip; the entry check is the second line.
      {"repeated name", {m, {"bin/a", "1"}, {"bin/a", "2"}}, {}, ""},
      {"file used as folder", {m, {"a", "1"}, {"a/b", "2"}}, {}, "as a folder"},
      {"too many files", {m, {"a", "1"}, {"b", "2"}}, {.max_files = 2}, "too many"},
      {"too many bytes", {m, {"a", std::string(1000, 'a')}}, {.max_unpacked_bytes = 1000}, "more than allowed"},
      {"no manifest", {{"a", "1"}}, {}, "no manifest"},
      {"manifest without arch", {{std::string(kManifestName), R"({"version":"0.2.0","target":"linux"})"}}, {}, "manifest"},
      {"manifest version not semantic", {{std::string(kManifestName), R"({"version":"x","target":"linux","arch":"a"})"}}, {}, "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = make_zip(dir.path(), c.entries);
    auto read = read_package(zip, c.limits);
    const fs::path out = dir / "out";
    // Each case starts with an empty folder. Leftovers would make extract_package fail on existing
    // files and would spoil the is_empty check below.
    fs::remove_all(out);
    fs::create_directory(out);
    auto extracted = extract_package(zip, out, c.limits);
    if (!c.error_part) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->manifest.version, "0.2.0");
      ASSERT_TRUE(extracted.has_value()) << extracted.error();
      EXPECT_EQ(read_text(out / "bin/omvi"), "x");
      // The executable bit must survive the round trip for "bin/omvi" and must not appear on the
      // entry without a Unix mode.
      EXPECT_NE(fs::status(out / "bin/omvi").permissions() & fs::perms::owner_exec, fs::perms::none);
      EXPECT_EQ(fs::status(out / "no-unix-mode").permissions() & fs::perms::owner_exec, fs::perms::none);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
      // extract_package does not read the manifest, so zips that are wrong only there still
      // unpack. The choice goes by the case's name: a new case with "manifest" in its name skips
      // the extraction checks.
      if (std::string(c.name).find("manifest") == std::string::npos) {
        EXPECT_FALSE(extracted.has_value());
        // Holds because extract_package finishes indexing before it creates the first folder or
        // file.
        EXPECT_TRUE(fs::is_empty(out)) << "something was written";
      }
    }
  }
  // Starts like a zip but ends after five bytes, so opening it must fail.
  EXPECT_FALSE(read_package(std::vector<std::uint8_t>{'P', 'K', 3, 4, 0}).has_value());
}

// Runs the built program rather than calling write_package, so its exit code is covered as well.
TEST(UpdatePackage, ToolWritesTheTreeAndManifest) {
  TempDir dir;
  write_text(dir / "tree/bin/omvi-tiny", "#!/bin/sh\necho 0.2.0\n", true);
  write_text(dir / "tree/share/readme.txt", "hello");
  const fs::path tool = fs::path(OMVI_BINARY_DIR) / "tools/update_package/update_package";
  ASSERT_EQ(run_command(quote(tool) + " " + quote(dir / "tree") + " 0.2.0 " + quote(dir / "p.zip")).code, 0);
  auto index = read_package(read_bytes(dir / "p.zip"));
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->manifest.version, "0.2.0");
  EXPECT_EQ(index->manifest.target, "linux");
  EXPECT_EQ(index->manifest.arch, "x86_64");
  std::vector<std::string> names;
  // Marks executable files with "*". Folders are left out because their 0755 mode sets the same
  // flag.
  for (const auto& e : index->entries) names.push_back(e.name + (e.executable && e.name.back() != '/' ? "*" : ""));
  // The tree's entries come in sorted order, each folder before its files, and the manifest is
  // last because it is added after the tree.
  EXPECT_EQ(names, (std::vector<std::string>{"bin/", "bin/omvi-tiny*", "share/", "share/readme.txt",
                                             "omvi-release.json"}));
  // A link in the tree, a manifest of its own or a bad version: refused.
  EXPECT_NE(run_command(quote(tool) + " " + quote(dir / "tree") + " latest " + quote(dir / "q.zip") + " 2>/dev/null").code, 0);
  // Added only now, so the same tree that packed without error above must fail because of the
  // link.
  fs::create_symlink("/etc", dir / "tree/link");
  EXPECT_NE(run_command(quote(tool) + " " + quote(dir / "tree") + " 0.2.0 " + quote(dir / "q.zip") + " 2>/dev/null").code, 0);
}

}  // namespace
}  // namespace omvi::updates
