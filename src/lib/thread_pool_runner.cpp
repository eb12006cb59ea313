/*
 * Runs tasks on a boost::asio thread pool. The mutex-guarded pool pointer doubles as the running
 * flag: once it is null, spawn refuses tasks and a further shut-down returns at once.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <memory>

#include "lib/task_runner.h"

namespace omvi::lib {
namespace {

class ThreadPoolRunner final : public TaskRunner {
 public:
  explicit ThreadPoolRunner(std::size_t n) : pool_(std::make_unique<boost::asio::thread_pool>(n)) {}
  ~ThreadPoolRunner() override { shut_down(); }

  bool spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (!pool_) return false;
    boost::asio::post(*pool_, std::move(task));
    return true;
  }

  void shut_down() override {
    // Moved out under the lock but joined after its release, so a running task that calls spawn
    // gets false instead of blocking the join for ever.
    std::unique_ptr<boost::asio::thread_pool> pool;
    {
      std::lock_guard lock(mutex_);
      if (!pool_) return;
      pool = std::move(pool_);
    }
    pool->join();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace

std::unique_ptr<TaskRunner> make_thread_pool_runner(std::size_t num_threads) {
  return std::make_unique<ThreadPoolRunner>(num_threads);
}

}  // namespace omvi::lib
