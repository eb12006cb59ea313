// The log sinks: line format, the size-capped rotating file, the tee and the
// background writer.
#include "core/background_log_sink.h"
#include "core/file_log_sink.h"
#include "core/named_thread.h"
#include "core/stderr_log_sink.h"
#include "core/tee_log_sink.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>

namespace omvi::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using omvi::testing::TempDir;

TEST(LogLine, HasTimestampLevelThreadAreaAndOneLine) {
  // One day plus 1.234 s after the epoch, hence 2 January at 00:00:01.234. Of the control
  // characters, the newline becomes the space between the words, and the carriage return and 0x01
  // the two at the end.
  LogRecord r{std::chrono::system_clock::time_point{} + 86400s + 1234ms, LogLevel::warn, "omvi-audio-capture-startup",
              "playback", "underrun\nfake line\r\x01"};
  EXPECT_EQ(format_log_line(r), "1970-01-02T00:00:01.234Z WARN [omvi-audio-capture-startup] playback: underrun fake line  \n");
  r.thread = "";
  r.message = "ok";
  EXPECT_EQ(format_log_line(r), "1970-01-02T00:00:01.234Z WARN playback: ok\n");
}

TEST(FileLogSink, RotatesAndStaysWithinItsCap) {
  TempDir dir;
  const fs::path log = dir.path() / "data" / "omvi.log";
  {
    FileLogSink sink(log, {.max_bytes = 2000, .num_rotated = 2, .min_level = LogLevel::info});
    sink.write(LogLevel::debug, "test", "below the level");
    // Without a thread name a line is 43 to 45 bytes, so the 200 lines make at least 8,890 bytes,
    // more than the three files of 2,000 can hold. The oldest must therefore be discarded.
    for (int i = 0; i < 200; ++i) sink.write(LogLevel::info, "test", "line " + std::to_string(i));
    EXPECT_EQ(sink.num_dropped(), 0u);
  }
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "omvi.log.1"));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "omvi.log.2"));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "omvi.log.3"));
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "data")) {
    // The sink rotates before a line would pass the cap, not after.
    EXPECT_LE(e.file_size(), 2000u) << e.path();
    total += e.file_size();
  }
  // The live file and two rotated ones: 3 * 2000.
  EXPECT_LE(total, 6000u);
  const std::string current = read_text(log);
  EXPECT_NE(current.find("test: line 199\n"), std::string::npos);
  EXPECT_EQ(read_text(dir.path() / "data" / "omvi.log.2").find("line 0\n"), std::string::npos);  // oldest gone
  EXPECT_EQ(current.find("below the level"), std::string::npos);

  // Reopening appends.
  FileLogSink again(log, {.max_bytes = 1 << 20});
  again.write(LogLevel::error, "test", "after reopen");
  EXPECT_NE(read_text(log).find("test: line 199\n"), std::string::npos);
  EXPECT_NE(read_text(log).find("ERROR test: after reopen\n"), std::string::npos);
}

// Directories cannot be created under /proc, even by root. The failed open in the constructor is
// not counted; write() tries again and counts its line.
TEST(FileLogSink, UnwritablePathDropsLines) {
  FileLogSink sink("/proc/omvi-no-such-dir/omvi.log");
  sink.write(LogLevel::error, "test", "lost");
  EXPECT_EQ(sink.num_dropped(), 1u);
}

TEST(FileLogSink, AnOlderLogIsTightenedAndALinkIsNotFollowed) {
  TempDir dir;
  const fs::path log = dir.path() / "omvi.log";
  std::ofstream(log) << "older\n";
  // Mode 0644, which opening the sink narrows to 0600.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  {
    FileLogSink sink(log);
    sink.write(LogLevel::error, "test", "kept");
    EXPECT_EQ(sink.num_dropped(), 0u);
  }
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "";
  const fs::path linked = dir.path() / "linked.log";
  // The target exists and is writable, so it is O_NOFOLLOW alone that makes the open fail.
  fs::create_symlink(target, linked);
  FileLogSink sink(linked);
  sink.write(LogLevel::error, "test", "not through the link");
  EXPECT_EQ(sink.num_dropped(), 1u);
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(FileLogSink, ADirectoryOfAnotherUserIsNotWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  // Root can write here whatever the mode says, so the dropped line shows that the sink compares
  // the directory's owner with the effective user.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  {
    FileLogSink sink(theirs / "omvi.log");
    sink.write(LogLevel::error, "test", "not in their directory");
    EXPECT_EQ(sink.num_dropped(), 1u);
  }
  EXPECT_FALSE(fs::exists(theirs / "omvi.log"));
}

TEST(TeeAndBackgroundSinks, KeepTheWritersThreadAndTime) {
  omvi::testing::CapturingLogSink a;
  TempDir dir;
  FileLogSink file(dir.path() / "omvi.log");
  // The null entry stands for an absent sink, which the tee has to accept.
  TeeLogSink tee({&a, nullptr, &file});
  {
    BackgroundLogSink bg(tee);
    NamedThread t("omvi-playback", [&](std::stop_token) { bg.write(LogLevel::info, "playback", "started"); });
    // Joined first, so the line is queued before flush() is called.
    t.join();
    bg.flush();
    EXPECT_EQ(a.lines(), std::vector<std::string>{"playback: started"});
    bg.write(LogLevel::info, "session", "queued before the end");
  }  // the destructor writes what is queued
  EXPECT_EQ(a.lines().size(), 2u);
  const std::string text = read_text(dir.path() / "omvi.log");
  // The bracketed name is the thread that called write(), carried along in the record, not the
  // thread that wrote the file.
  EXPECT_NE(text.find("INFO [omvi-playback] playback: started\n"), std::string::npos) << text;
}

// Blocks in write_record until released.
class GatedSink final : public LogSink {
 public:
  // write_record() is not overridden, so its default brings background lines here. The level is
  // not kept.
  void write(LogLevel, std::string_view area, std::string_view message) noexcept override {
    gate.wait();
    inner.write(LogLevel::info, area, message);
  }
  // Opens once and stays open: after count_down(), later waits return at once.
  std::latch gate{1};
  omvi::testing::CapturingLogSink inner;
};

TEST(TeeAndBackgroundSinks, FullQueueDropsInsteadOfBlocking) {
  GatedSink slow;
  {
    BackgroundLogSink bg(slow, 4);
    for (int i = 0; i < 50; ++i) bg.write(LogLevel::info, "test", "line " + std::to_string(i));  // never blocks
    // The gate is shut, so just 4 lines can wait besides the few the writer has already taken; 40
    // of 50 leaves room for those.
    EXPECT_GE(bg.num_dropped(), 40u);
    // Must come before flush(), as the writer is stuck in write() until the gate opens.
    slow.gate.count_down();
    bg.flush();
    bg.write(LogLevel::info, "test", "after");
    bg.flush();
  }
  EXPECT_TRUE(slow.inner.contains("lines dropped: writer fell behind"));
  EXPECT_TRUE(slow.inner.contains("test: after"));
}

TEST(StderrLogSink, WritesLinesAndIsOfferedOnlyOnATerminal) {
  TempDir dir;
  const fs::path out = dir.path() / "stderr.txt";
  // A second descriptor for the real standard error, so it can be put back.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  const bool offered = StderrLogSink::if_terminal() != nullptr;  // a file is no terminal
  StderrLogSink(LogLevel::info).write(LogLevel::info, "update", "checking");
  // This sink's minimum is warn, so an info line must not appear.
  StderrLogSink(LogLevel::warn).write(LogLevel::info, "update", "filtered");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  EXPECT_FALSE(offered);
  const std::string text = read_text(out);
  EXPECT_NE(text.find("INFO update: checking\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered"), std::string::npos);
}

}  // namespace
}  // namespace omvi::core

#include "core/program_log.h"

namespace omvi::core {
namespace {

// TempDir and read_text are those of the unnamed namespace above, which this block reopens.
TEST(ProgramLog, WritesTheDataDirectoryFile) {
  TempDir dir;
  {
    ProgramLog log(dir.path() / "com.ulmar.omvi");
    log.sink().write(LogLevel::info, "update", "no update available");
    log.sink().write(LogLevel::debug, "update", "below the level");
    log.flush();
    EXPECT_EQ(log.file(), dir.path() / "com.ulmar.omvi" / "omvi.log");
  }
  const std::string text = read_text(dir.path() / "com.ulmar.omvi" / "omvi.log");
  EXPECT_NE(text.find("INFO update: no update available\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos);
}

}  // namespace
}  // namespace omvi::core
