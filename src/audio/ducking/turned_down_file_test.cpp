/*
 * Covers the text format without touching the disk, then the file itself in a temporary directory
 * of its own. The format tests compare exact text, read it back and feed in malformed input. The
 * file tests call the store functions in the order a run might and read the file after each step,
 * to show that ducked entries and leftovers survive each other's writes.
 */
#include "audio/ducking/turned_down_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/file_io.h"

namespace omvi::audio::ducking {
namespace {

TEST(TurnedDownFormat, WritesCompactPairsWithShortestFloats) {
  struct Case {
    std::vector<TurnedDownEntry> entries;
    std::string text;
  };
  // A NaN never equals itself, so this value is checked through its text only and is absent from
  // the round trip below.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{}, "[]"},
      {{{"A", 0.5f}, {"B", 1.0f}}, R"([["A",0.5],["B",1.0]])"},
      {{{"s", 0.8f}}, R"([["s",0.8]])"},  // not 0.800000011920929
      {{{"s", 0.0f}}, R"([["s",0.0]])"},
      {{{"s", 0.24f}}, R"([["s",0.24]])"},
      {{{"s", 1e-7f}}, R"([["s",1e-07]])"},
      {{{"s", nan}}, R"([["s",null]])"},
      {{{"q\"uote\\back\nline", 1.0f}}, R"([["q\"uote\\back\nline",1.0]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_turned_down(c.entries), c.text);
}

TEST(TurnedDownFormat, ReadsBackWhatItWrites) {
  const std::vector<TurnedDownEntry> entries = {
      {"omvi_speakers|firefox|", 0.8f}, {"x|\"q\\b\"|music", 0.123456789f}, {"y|z|", 1.0f}};
  // Quotes and backslashes in an id and a float with many digits are what a careless writer or
  // reader would damage.
  auto back = parse_turned_down(format_turned_down(entries));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entries);  // the float survives bit for bit
}

TEST(TurnedDownFormat, AcceptsOnlyAnArrayOfTextNumberPairs) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t entries;
  };
  // Repeated ids are accepted and both entries kept. A null volume is refused, although the writer
  // uses it for a value that is not finite.
  const Case cases[] = {
      {"[]", true, 0},
      {"  [[\"a\", 0.5]]\n", true, 1},
      {"[[\"a\",1],[\"a\",2]]", true, 2},
      {"[[\"a\",0.5]] x", false, 0},      // text after it
      {"[[\"a\",0.5]", false, 0},         // torn
      {"", false, 0},
      {"{}", false, 0},
      {"[[\"a\"]]", false, 0},
      {"[[\"a\",0.5,1]]", false, 0},
      {"[[1,0.5]]", false, 0},
      {"[[\"a\",\"0.5\"]]", false, 0},
      {"[[\"a\",null]]", false, 0},
      {"[\"a\",0.5]", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_turned_down(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    // A refused text has no list whose size could be checked.
    if (r) {
      EXPECT_EQ(r->size(), c.entries) << c.text;
    }
  }
}

class TurnedDownFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("omvi-turned-down-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same pid may have left. The directory is not created
    // here, so a test can tell whether the code under test made it.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "Omvi" / "turned-down.json"; }
  std::string text() const {
    auto r = core::read_file(path());
    // A failed read gives a text that no written file can equal, so a missing file shows up in the
    // comparison.
    return r ? *r : std::string("<none>");
  }
  std::filesystem::path dir_;
};

TEST_F(TurnedDownFileTest, PathIsInTheLocalDataDirectory) {
  EXPECT_EQ(turned_down_path(dir_ / "Omvi"), path());
  EXPECT_EQ(turned_down_path(std::nullopt), std::nullopt);
  // An empty path counts as no data directory, just like nullopt.
  EXPECT_EQ(turned_down_path(std::filesystem::path()), std::nullopt);
}

// The writes of the ducking thread and of the start-up restore keep each
// other's entries; the file goes when both are empty.
TEST_F(TurnedDownFileTest, WritesHoldBothTheDuckedAndTheLeftovers) {
  TurnedDownFile file(path());
  file.store_ducked({{"a", 0.8f}});  // creates the directories
  EXPECT_EQ(text(), R"([["a",0.8]])");
  // Writes nothing by itself; the two old entries show up with the next store, after the ducked
  // ones.
  file.begin_restore({{"old", 0.5f}, {"gone", 0.7f}});
  file.store_ducked({{"a", 0.8f}, {"b", 1.0f}});
  EXPECT_EQ(text(), R"([["a",0.8],["b",1.0],["old",0.5],["gone",0.7]])");
  // "old" has been restored and goes, "gone" stays, and the ducked entries are written again
  // unchanged.
  file.store_leftovers({{"gone", 0.7f}});
  EXPECT_EQ(text(), R"([["a",0.8],["b",1.0],["gone",0.7]])");
  file.store_ducked({});  // Off removes only what the ducking restored
  EXPECT_EQ(text(), R"([["gone",0.7]])");
  // The ducked list is already empty, so emptying the leftovers too deletes the file.
  file.store_leftovers({});
  EXPECT_FALSE(std::filesystem::exists(path()));
  file.store_ducked({});  // deleting a missing file is fine
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(TurnedDownFileTest, ReadsNothingMissingAndLeavesATornFileAlone) {
  TurnedDownFile file(path());
  auto none = file.read();
  ASSERT_TRUE(none);
  // Success without a value means there is no file, which is distinct from an error and from an
  // empty list.
  EXPECT_FALSE(none->has_value());

  // std::ofstream does not create directories, so they are made first.
  std::filesystem::create_directories(path().parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before read()
  // runs.
  std::ofstream(path()) << R"([["a",0.8],["b")";
  auto torn = file.read();
  EXPECT_FALSE(torn);
  // The failed read has neither deleted nor rewritten the file.
  EXPECT_EQ(text(), R"([["a",0.8],["b")");

  // Opening the stream again truncates the torn text.
  std::ofstream(path()) << R"([["a",0.8]])";
  auto good = file.read();
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ(**good, (std::vector<TurnedDownEntry>{{"a", 0.8f}}));
}

TEST_F(TurnedDownFileTest, WithoutAPathNothingIsTouched) {
  TurnedDownFile file(std::nullopt);
  // The lists in memory still change, but write_locked() returns before it reaches the disk.
  file.store_ducked({{"a", 0.8f}});
  file.store_leftovers({{"b", 0.8f}});
  auto r = file.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // SetUp only removes the directory, so it would exist only if one of the calls above had created
  // it.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace
}  // namespace omvi::audio::ducking
