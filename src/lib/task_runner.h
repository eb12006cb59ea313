// Where asynchronous commands run: a pool of worker threads. This seam keeps
// the command layer independent of the runtime behind it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace omvi::lib {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Any thread. False when the runner has shut down (the task is dropped).
  virtual bool spawn(std::function<void()> task) = 0;
  // Any thread but a worker: refuses new tasks, lets running ones finish, joins.
  virtual void shut_down() = 0;
};

// A fixed pool of `num_threads` workers.
std::unique_ptr<TaskRunner> make_thread_pool_runner(std::size_t num_threads);

}  // namespace omvi::lib
