/*
 * Tests the stat parser on plain strings, the table on the real /proc with a forked child, and the
 * table on made-up trees in temporary folders. The made-up trees produce states that are hard to
 * provoke with live processes, such as parent loops and reads that fail after a successful open.
 */
#include "platform/proc/proc_process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace omvi::platform::proc {
namespace {

TEST(ProcProcessTableTest, ParsesStatWithAwkwardNames) {
  std::string comm;
  int ppid = 0;
  ASSERT_TRUE(parse_proc_stat("42 (my (odd) prog) S 7 42 42 0 -1", comm, ppid));
  EXPECT_EQ(comm, "my (odd) prog");
  EXPECT_EQ(ppid, 7);
  EXPECT_FALSE(parse_proc_stat("42 no parens S 7", comm, ppid));
  // The state is there but the parent pid after it is missing.
  EXPECT_FALSE(parse_proc_stat("42 (x) S", comm, ppid));
}

TEST(ProcProcessTableTest, OwnProcessChildrenAndParents) {
  auto table = make_proc_process_table();
  const int self = getpid();
  auto me = table->process(self);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->parent_pid, getppid());
  EXPECT_EQ(me->executable, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(me->cmdline.empty());

  // The child blocks on this pipe, which keeps it alive, and so visible in /proc, until the parent
  // has made its checks.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child must close its copy of the write end, or its read could not see end of file if the
    // parent went away without writing.
    close(pipe_fds[1]);
    char c;
    (void)!read(pipe_fds[0], &c, 1);  // wait for the parent to finish looking
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    _exit(0);
  }
  close(pipe_fds[0]);
  auto kids = table->descendants(self);
  EXPECT_NE(std::find(kids.begin(), kids.end(), child), kids.end());
  auto chain = table->parent_chain(child);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), self);
  EXPECT_FALSE(table->process(-1));
  (void)!write(pipe_fds[1], "x", 1);
  close(pipe_fds[1]);
  // Reaps the child, so that no zombie is left for later tests.
  waitpid(child, nullptr, 0);
}

TEST(ProcProcessTableTest, FakeRootWithALoopEnds) {
  const omvi::testing::TempDir temp("omvi-proc");
  const auto& root = temp.path();
  // 10 and 11 are each other's parent, and 12 is a child of 10. From 12 the chain collects 10 and
  // 11, then stops because 10 was already seen.
  for (auto [pid, ppid] : {std::pair{10, 11}, std::pair{11, 10}, std::pair{12, 10}}) {
    std::filesystem::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "stat") << pid << " (p" << pid << ") S " << ppid << " 0 0";
  }
  auto table = make_proc_process_table(root.string());
  EXPECT_EQ(table->parent_chain(12), (std::vector<int>{10, 11}));
  auto d = table->descendants(10);
  // descendants() promises no order, so the result is sorted before the comparison.
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<int>{11, 12}));
}

// A read that fails after the open (as for a process that ends in between, or
// here a directory where a file should be) is a process that is not there, not
// an exception.
TEST(ProcProcessTableTest, AReadThatFailsAfterTheOpenIsNoProcess) {
  const omvi::testing::TempDir temp("omvi-proc-unreadable");
  const auto& root = temp.path();
  // Opening a directory for reading succeeds and the read then fails, which imitates a process
  // that ends between the two steps.
  std::filesystem::create_directories(root / "20" / "stat");
  std::filesystem::create_directories(root / "21");
  std::ofstream(root / "21" / "stat") << "21 (p21) S 1 0 0";
  std::filesystem::create_directories(root / "21" / "cmdline");
  auto table = make_proc_process_table(root.string());
  EXPECT_FALSE(table->process(20));
  // Here stat is readable and only cmdline fails, so the process is reported with no arguments.
  auto p21 = table->process(21);
  ASSERT_TRUE(p21);
  EXPECT_TRUE(p21->cmdline.empty());
  EXPECT_NO_THROW((void)table->snapshot());
}

}  // namespace
}  // namespace omvi::platform::proc
