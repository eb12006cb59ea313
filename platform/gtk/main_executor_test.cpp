#include "platform/gtk/main_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace omvi::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Runs whatever GLib has queued on the default context (the main thread's part).
void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainExecutorTest, RunAndWaitRunsTheJobOnTheMainThread) {
  MainExecutor exec;
  exec.attach();
  std::atomic<bool> on_main{false};
  auto caller = std::async(std::launch::async, [&] {
    return exec.run_and_wait([&] { on_main = exec.is_main_thread(); });
  });
  while (caller.wait_for(1ms) != std::future_status::ready) run_pending();
  EXPECT_TRUE(caller.get());
  EXPECT_TRUE(on_main);
}

// A main thread that never gets to the job (busy, or itself waiting for the
// caller) must not hold the caller for ever; the dropped job never runs later.
TEST(MainExecutorTest, AWaitTheMainThreadDoesNotTakeUpEndsAndTheJobIsDropped) {
  MainExecutor exec(100ms);
  exec.attach();
  std::atomic<bool> ran{false};
  auto caller = std::async(std::launch::async, [&] { return exec.run_and_wait([&] { ran = true; }); });
  const bool ended = caller.wait_for(30s) == std::future_status::ready;
  if (!ended) run_pending();  // release the caller so that the test can end
  ASSERT_TRUE(ended) << "the caller still waits for a main thread that does not run the job";
  EXPECT_FALSE(caller.get());
  run_pending();
  EXPECT_FALSE(ran) << "a job given up by its caller must not run afterwards";
}

TEST(MainExecutorTest, ShutDownReleasesWaitersAndRefusesNewJobs) {
  MainExecutor exec;
  exec.attach();
  auto caller = std::async(std::launch::async, [&] { return exec.run_and_wait([] {}); });
  std::this_thread::sleep_for(20ms);  // usually queued by now; either order must end the same way
  exec.shut_down();
  EXPECT_FALSE(caller.get());
  EXPECT_FALSE(exec.post([] {}));
  run_pending();
}

}  // namespace
}  // namespace omvi::platform::gtk
