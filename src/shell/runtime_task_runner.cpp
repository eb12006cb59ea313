#include <atomic>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"
#include "shell/task_runner.h"

namespace omvi::shell {
namespace {

// Inputs by value: they must live in the coroutine frame, not in a caller's lambda.
boost::asio::awaitable<void> run_on_blocking_pool(core::Runtime& runtime, std::function<void()> task) {
  co_await runtime.run_blocking(std::move(task));
}

class RuntimeTaskRunner final : public TaskRunner {
 public:
  explicit RuntimeTaskRunner(core::Runtime& runtime) : runtime_(runtime) {}

  bool spawn(std::string name, std::function<void()> task) override {
    if (closed_.load() || runtime_.stop_token().stop_requested()) return false;
    // A runtime whose shutdown begins just now drops the task unstarted; the
    // task's captures are released with it.
    runtime_.spawn(std::move(name), run_on_blocking_pool(runtime_, std::move(task)));
    return true;
  }

  bool spawn_async(std::string name, std::function<boost::asio::awaitable<void>()> task) override {
    if (closed_.load() || runtime_.stop_token().stop_requested()) return false;
    runtime_.spawn(std::move(name), task());
    return true;
  }

  void shut_down() override { closed_.store(true); }

 private:
  core::Runtime& runtime_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<TaskRunner> make_runtime_task_runner(core::Runtime& runtime) {
  return std::make_unique<RuntimeTaskRunner>(runtime);
}

}  // namespace omvi::shell
