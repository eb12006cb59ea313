/*
 * Runs check_module_deps over the real source tree, then over a small tree written to the temp
 * folder for each fixture test. That tree and its table agree at the start; each fault case
 * changes one thing and expects exactly one violation. The count matters as much as the message:
 * it shows that the fault is found and that nothing else is reported with it.
 */
#include "tools/module_deps/module_deps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace omvi::tools {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string describe(const std::vector<DepViolation>& vs) {
  std::string out;
  for (const auto& v : vs) out += v.file + ": " + v.message + "\n";
  return out;
}

// Fails as soon as an include edge in the real tree is missing from the table, and prints the
// whole list. OMVI_SOURCE_DIR has to be defined by the build.
TEST(ModuleDepsTest, TheTreeKeepsItsTable) {
  const fs::path root = OMVI_SOURCE_DIR;
  const auto violations = check_module_deps(root, read_text(root / "cmake/module_deps.txt"));
  EXPECT_TRUE(violations.empty()) << describe(violations);
}

// A small tree: core, audio/dsp on core, a platform module on audio/dsp, and app.
class ModuleDepsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the fixture's tests in separate folders, so they can run side by side.
    root_ = fs::temp_directory_path() / ("module_deps_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left under the same name; a stray file would change the
    // violation counts.
    fs::remove_all(root_);
    write("src/core/log.h", "#pragma once\n");
    // core/detail has no table line of its own: it falls under core by prefix, and so may include
    // the header that core owns.
    write("src/core/detail/wait.h", "#include \"core/log.h\"\n#include <lib/wrapped.hpp>\n");
    write("src/audio/dsp/fft.h", "#include \"core/log.h\"\n#include <vector>\n");
    // The tests/support include passes only through the "tests:" line; the same include in a plain
    // source file is a fault case below.
    write("src/audio/dsp/fft_test.cpp", "#include \"audio/dsp/fft.h\"\n#include \"tests/support/signals.h\"\n");
    write("platform/pulse/sink.h", "#include \"audio/dsp/fft.h\"\n");
    // The gen_files header need not exist: included files are never opened, only their names are
    // matched.
    write("app/main.cpp", "#include \"platform/pulse/sink.h\"\n#include \"gen_files/embedded.h\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing folders, so a case can name a new one such as src/session. The temporary
  // stream closes at the end of the statement, so the text is on disk before check() reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::vector<DepViolation> check(const std::string& table) { return check_module_deps(root_, table); }

  // Ends with a newline so that a case can append a further table line directly.
  static constexpr const char* kTable =
      "# the fixture's table\n"
      "core:\n"
      "audio/dsp: core\n"
      "platform/pulse: audio/dsp\n"
      "app: platform/pulse\n"
      "tests: tests/support\n"
      "generated: gen_files\n"
      "owned: lib/wrapped.hpp core\n";

  fs::path root_;
};

TEST_F(ModuleDepsFixture, AllowedEdgesPass) { EXPECT_TRUE(check(kTable).empty()) << describe(check(kTable)); }

TEST_F(ModuleDepsFixture, EachBrokenRuleIsReported) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* expected;  // part of the one message
  };
  const Case cases[] = {
      {"src includes platform", "src/audio/dsp/bad.cpp", "#include \"platform/pulse/sink.h\"\n",
       "audio/dsp may not include platform/pulse"},
      {"edge missing from the table", "src/core/bad.cpp", "#include \"audio/dsp/fft.h\"\n",
       "core may not include audio/dsp"},
      {"include names no module", "src/audio/dsp/bad.cpp", "#include \"fft.h\"\n", "\"fft.h\" names no module"},
      {"test helpers outside a test", "src/audio/dsp/bad.cpp", "#include \"tests/support/signals.h\"\n",
       "names no module"},
      {"folder outside every module", "src/session/run.cpp", "#include \"core/log.h\"\n", "belongs to no module"},
      {"a header another module wraps", "src/audio/dsp/bad.cpp", "#include <lib/wrapped.hpp>\n",
       "<lib/wrapped.hpp> is included only by core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, c.text);
    const auto vs = check(kTable);
    // An ASSERT, since vs[0] below must exist.
    ASSERT_EQ(vs.size(), 1u) << describe(vs);
    EXPECT_EQ(vs[0].file, c.file);
    EXPECT_NE(vs[0].message.find(c.expected), std::string::npos) << vs[0].message;
    // Takes the tree back to no violations, or this file could add to the next case's count. The
    // empty src/session folder may stay, as only files are checked.
    fs::remove(root_ / c.file);
  }
}

// The tree stays as SetUp wrote it, so the one violation expected comes from the changed table.
TEST_F(ModuleDepsFixture, TableFaultsAreReported) {
  const struct {
    const char* name;
    std::string table;
    const char* expected;
  } cases[] = {
      {"src module listing platform", std::string(kTable) + "audio/sync: platform/pulse\n",
       "audio/sync is under src/ and may not depend on platform/pulse"},
      {"unknown module", std::string(kTable) + "net: audio/aec\n", "net lists unknown module audio/aec"},
      {"module twice", std::string(kTable) + "core:\n", "module core is listed twice"},
      {"no colon", std::string(kTable) + "net core\n", "expected \"module: modules\""},
      {"owner unknown", std::string(kTable) + "owned: lib/other.hpp net\n", "lib/other.hpp is owned by unknown module net"},
      {"owned without its owner", std::string(kTable) + "owned: lib/other.hpp\n", "expected \"owned: header module\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vs = check(c.table);
    ASSERT_EQ(vs.size(), 1u) << describe(vs);
    EXPECT_EQ(vs[0].file, "cmake/module_deps.txt");
    EXPECT_NE(vs[0].message.find(c.expected), std::string::npos) << vs[0].message;
  }
  std::string core_with_dep = kTable;
  // Edits the core line in place, because appending a second one would be reported as a duplicate
  // instead. The 6 is the length of "core:\n".
  core_with_dep.replace(core_with_dep.find("core:\n"), 6, "core: audio/dsp\n");
  const auto vs = check(core_with_dep);
  ASSERT_EQ(vs.size(), 1u) << describe(vs);
  EXPECT_EQ(vs[0].message, "core depends on nothing of ours");
}

}  // namespace
}  // namespace omvi::tools
