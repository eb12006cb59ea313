#include "platform/gtk/main_executor.h"

namespace omvi::platform::gtk {
namespace {

// Signals a waiting caller when the job it waits for has run or was dropped.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  bool started = false;    // the main thread has begun the job
  bool abandoned = false;  // the caller gave up before it began
};

struct WaitGuard {
  std::shared_ptr<Waiter> waiter;
  ~WaitGuard() {
    if (!waiter) return;
    std::lock_guard lock(waiter->mutex);
    waiter->done = true;
    waiter->cv.notify_all();
  }
};

}  // namespace

MainExecutor::~MainExecutor() { shut_down(); }

void MainExecutor::attach() { main_thread_ = std::this_thread::get_id(); }

bool MainExecutor::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  queue_.push_back(std::move(job));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainExecutor::drain_cb, this, nullptr);
  return true;
}

bool MainExecutor::run_and_wait(std::function<void()> job) {
  if (is_main_thread()) {
    if (is_shut_down()) return false;
    job();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  auto guard = std::make_shared<WaitGuard>();
  guard->waiter = waiter;
  const bool queued = post([job = std::move(job), guard, waiter]() mutable {
    {
      std::lock_guard lock(waiter->mutex);
      if (waiter->abandoned) return;  // the caller and what the job refers to may be gone
      waiter->started = true;
    }
    job();
    std::lock_guard lock(waiter->mutex);
    waiter->ran = true;
  });
  guard.reset();  // the queued copy now owns the only guard
  if (!queued) return false;
  std::unique_lock lock(waiter->mutex);
  if (!waiter->cv.wait_for(lock, wait_limit_, [&] { return waiter->done; })) {
    if (!waiter->started) {
      waiter->abandoned = true;
      return false;
    }
    // Begun: a window call on the main thread, which ends.
    waiter->cv.wait(lock, [&] { return waiter->done; });
  }
  return waiter->ran;
}

void MainExecutor::shut_down() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(queue_);
    if (source_ != 0) {
      g_source_remove(source_);
      source_ = 0;
    }
  }
  // Destroying the jobs outside the lock releases their waiters.
}

bool MainExecutor::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

gboolean MainExecutor::drain_cb(gpointer self) {
  static_cast<MainExecutor*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainExecutor::drain() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    source_ = 0;
    jobs.swap(queue_);
  }
  for (auto& job : jobs) {
    if (is_shut_down()) break;
    try {
      job();
    } catch (...) {
      // A failing job must not take the main loop down.
    }
    job = nullptr;  // releases a waiter as soon as its job is done
  }
}

}  // namespace omvi::platform::gtk
