// Where asynchronous commands run. The program's runner is a thin adapter over
// the core runtime (make_runtime_task_runner); tests put a runner of their own
// in its place to decide when tasks run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace omvi::core {
class Runtime;
}

namespace omvi::shell {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `task` off the main thread; `name` names it in logs ("command
  // capabilities"). False when the runner has shut down (the task is dropped
  // unrun). A task that is dropped or throws releases what it holds, so a
  // request it carries is still answered once. Any thread.
  virtual bool spawn(std::string name, std::function<void()> task) = 0;
  // Runs the coroutine that `task` makes on the runtime's workers: for bodies
  // that await other pool jobs (concurrent requests), which would deadlock
  // if each held a blocking-pool thread while waiting. False when refused,
  // as spawn. The default refuses. Any thread.
  virtual bool spawn_async(std::string name, std::function<boost::asio::awaitable<void>()> task) {
    (void)name;
    (void)task;
    return false;
  }
  // Refuses new tasks. Any thread.
  virtual void shut_down() = 0;
};

// Every task becomes a runtime task whose body runs on the runtime's blocking
// pool (spawn_async ones on its workers): the bodies are plain calls that may wait on the system (the credential
// store, the sound server). An exception is logged by the runtime under
// "runtime". After shut_down(), or once the runtime's shutdown has begun, spawn
// refuses. `runtime` must outlive the runner.
std::unique_ptr<TaskRunner> make_runtime_task_runner(core::Runtime& runtime);

}  // namespace omvi::shell
