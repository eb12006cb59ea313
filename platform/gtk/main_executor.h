// Runs jobs on the GLib main loop's thread for other threads. Once shut down,
// queued jobs are dropped and waiting callers are released at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

namespace omvi::platform::gtk {

class MainExecutor {
 public:
  // How long run_and_wait() waits for the main thread to take up a job. The
  // jobs are short window calls; a main thread that has not reached one in this
  // time is stuck (or waits for the caller), and the caller gets a failure
  // instead of waiting with it.
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{10'000};

  explicit MainExecutor(std::chrono::milliseconds wait_limit = kDefaultWaitLimit) : wait_limit_(wait_limit) {}
  ~MainExecutor();
  MainExecutor(const MainExecutor&) = delete;
  MainExecutor& operator=(const MainExecutor&) = delete;

  // Main thread, before the loop runs: binds the executor to the calling
  // thread and to GLib's default main context.
  void attach();
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Any thread. False (job dropped) once shut down.
  bool post(std::function<void()> job);
  // Any thread. Runs `job` on the main thread (at once when called there) and
  // waits for it. False when the job did not run: shut down, or not taken up
  // by the main thread within the wait limit (it is then dropped and never
  // runs). A job the main thread has begun is waited for until it ends.
  bool run_and_wait(std::function<void()> job);

  // Any thread. Drops queued jobs, refuses new ones, releases waiters.
  void shut_down();
  bool is_shut_down() const;

 private:
  static gboolean drain_cb(gpointer self);
  void drain();

  const std::chrono::milliseconds wait_limit_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool shut_down_ = false;
  guint source_ = 0;
  std::thread::id main_thread_;
};

}  // namespace omvi::platform::gtk
