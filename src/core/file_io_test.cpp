#include "core/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace omvi::core {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/omvi-file-io.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path dir_;
};

TEST_F(FileIoTest, WritesReplacesAndLeavesNoTemporaryFile) {
  const fs::path p = dir_ / "state" / "tab.json";  // the directory is created
  ASSERT_TRUE(write_file_atomic(p, R"({"spot":"left"})"));
  EXPECT_EQ(*read_file(p), R"({"spot":"left"})");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "state").permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(write_file_atomic(p, "second", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));
  EXPECT_EQ(*read_file(p), "second");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(dir_ / "state"), std::vector<std::string>{"tab.json"});

  ASSERT_TRUE(write_file_atomic(p, ""));
  EXPECT_EQ(*read_file(p), "");
}

TEST_F(FileIoTest, FailureKeepsTheOldContent) {
  const fs::path p = dir_ / "analytics.json";
  ASSERT_TRUE(write_file_atomic(p, "old"));
  if (::geteuid() != 0) {
    ::chmod(dir_.c_str(), 0500);  // no new files in the directory
    auto r = write_file_atomic(p, "new");
    ::chmod(dir_.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::permission_denied);
    EXPECT_NE(r.error().message.find("analytics.json"), std::string::npos);
  }
  // Replacing a directory fails (also as root) and leaves nothing behind.
  fs::create_directories(dir_ / "taken" / "inner");
  auto r = write_file_atomic(dir_ / "taken", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(*read_file(p), "old");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"analytics.json", "taken"}));
}

TEST_F(FileIoTest, ReadHonoursItsLimitAndReportsMissingFiles) {
  const fs::path p = dir_ / "big";
  ASSERT_TRUE(write_file_atomic(p, std::string(1000, 'x')));
  EXPECT_EQ(read_file(p, 1000)->size(), 1000u);
  auto big = read_file(p, 999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, std::errc::file_too_large);
  auto missing = read_file(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_file(dir_));  // a directory

  // A FIFO nobody writes to is refused at once instead of blocking the reader,
  // and a link is not followed.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_file(fifo));
  fs::create_symlink(p, dir_ / "link");
  EXPECT_FALSE(read_file(dir_ / "link"));
}

// A program killed inside write_file_atomic leaves its temporary beside the
// file; the next start removes such leftovers, and nothing else.
TEST_F(FileIoTest, StaleTemporariesAreSweptAndNothingElse) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Row {
    const char* name;
    bool aged;
    bool removed;
  };
  const Row rows[] = {
      {".tab.json.tmp-Ab12Cd", true, true},
      {".analytics.json.tmp-000000", true, true},
      {".tab.json.tmp-Xy34Zw", false, false},  // a write still under way
      {"tab.json", true, false},
      {"tab.json.tmp-Ab12Cd", true, false},     // no leading dot
      {".tab.json.tmp-Ab12C", true, false},     // five characters
      {".tab.json.tmp-Ab12C!", true, false},    // not one of mkostemp's
      {".tmp-Ab12Cd", true, false},             // no name
  };
  for (const auto& row : rows) {
    const fs::path p = dir_ / row.name;
    std::ofstream(p) << "x";
    if (row.aged) fs::last_write_time(p, old);
  }
  // A directory and a link with a temporary's name stay too.
  fs::create_directory(dir_ / ".dir.tmp-Ab12Cd");
  fs::last_write_time(dir_ / ".dir.tmp-Ab12Cd", old);
  fs::create_symlink(dir_ / "tab.json", dir_ / ".link.tmp-Ab12Cd");

  EXPECT_EQ(remove_stale_temporaries(dir_, std::chrono::minutes(10)), 2u);
  for (const auto& row : rows) EXPECT_EQ(fs::exists(dir_ / row.name), !row.removed) << row.name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".dir.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".link.tmp-Ab12Cd"));
  EXPECT_EQ(remove_stale_temporaries(dir_ / "none"), 0u);
  // Without an age limit the fresh one goes too.
  EXPECT_EQ(remove_stale_temporaries(dir_, std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(fs::exists(dir_ / ".tab.json.tmp-Xy34Zw"));
}

}  // namespace
}  // namespace omvi::core
