// Runs jobs on the GLib main loop's thread for other threads. Once shut down,
// queued jobs are dropped and waiting callers are released at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

namespace omvi::platform {

class MainExecutor {
 public:
  MainExecutor() = default;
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
  // waits for it. False when the job did not run.
  bool run_and_wait(std::function<void()> job);

  // Any thread. Drops queued jobs, refuses new ones, releases waiters.
  void shut_down();
  bool is_shut_down() const;

 private:
  static gboolean drain_cb(gpointer self);
  void drain();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool shut_down_ = false;
  guint source_ = 0;
  std::thread::id main_thread_;
};

}  // namespace omvi::platform
