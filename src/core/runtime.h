// The async runtime: a pool of worker threads running coroutines (network
// sessions, commands, the update task) and a separate pool for blocking work
// (file I/O, the keyring, anything that may wait on the system).
//
//   Runtime rt(log, {.num_workers = 2, .num_blocking = 4});
//   TaskHandle t = rt.spawn("translation", run_translation(link));
//   ...  co_await rt.run_blocking([&] { return read_file(path); });
//   t.cancel();
//   rt.shutdown(2s);
//
// Every task runs on its own strand, so a task never runs on two threads at once
// and may be cancelled from any thread. A task's exception is logged under
// "runtime" and reported to whoever joins it; it never escapes into the pool.
//
// Thread notes on the core's public methods:
//   "Any thread"      may be called from anywhere, including runtime workers;
//   "Runtime thread"  a coroutine running on the runtime (or another Asio
//                     executor): it suspends, never blocks the thread;
//   "Plain threads"   a dedicated thread (NamedThread, the GTK main thread only
//                     for short waits): it blocks, so never on a runtime worker.
//
// Pass a task's inputs as coroutine parameters by value, not as lambda captures:
// the captures of a coroutine lambda die with the lambda object, before the task
// runs. References are fine only to what outlives the task.
#pragma once

#include "core/detail/parked_handler.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/watch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace omvi::core {

struct RuntimeConfig {
  int num_workers = 2;   // threads "<name>-worker-N"
  int num_blocking = 4;  // threads "<name>-blocking-N"
  std::string name = "omvi";
};

// How a task ended.
struct TaskEnd {
  enum class How { returned, cancelled, failed };
  How how = How::returned;
  std::exception_ptr error;  // set when failed
  std::string message;       // what() of the error, for reports
};

namespace detail {
struct TaskState;
}

// Refers to a spawned task; copyable. Dropping it does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Delivers Asio cancellation to the task's pending operation. Tasks see
  // terminal, partial and total cancellation, and so do the operands of the
  // core's awaitable operators they wait in (core/awaitable_operators.h).
  // After a cancellation the task's next asynchronous wait throws
  // operation_aborted unless the task resets its cancellation state. Any
  // thread.
  void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) const;

  // Any thread.
  bool done() const;
  const std::string& name() const;

  // Waits for the task to end; `cancelled` error when `stop` ends the wait first.
  // Runtime thread.
  boost::asio::awaitable<Result<TaskEnd, ChannelError>> join(std::stop_token stop = {}) const;

  // Blocking form. Plain threads only (never a runtime thread).
  Result<TaskEnd, ChannelError> join_for(std::chrono::steady_clock::duration timeout) const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  // `log` must outlive the runtime.
  explicit Runtime(LogSink& log, RuntimeConfig config = {});
  // Shuts down with a 2 s grace when shutdown() was not called.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker pool. Prefer spawn(); code posted here directly must not block.
  boost::asio::any_io_executor executor() const;
  // A new strand on the worker pool, for objects that several tasks share.
  boost::asio::any_io_executor make_strand() const;
  // The blocking pool.
  boost::asio::any_io_executor blocking_executor() const;

  // Starts `task` on its own strand. `name` names it in logs ("translation").
  // After shutdown() has begun the task is not started and the handle reports it
  // as cancelled. Any thread.
  TaskHandle spawn(std::string name, boost::asio::awaitable<void> task);

  // Runs `fn()` on the blocking pool and resumes the awaiting coroutine on its own
  // executor with the result, or rethrows fn's exception there. The blocking call
  // itself cannot be cancelled; pass it a stop token if it can stop early.
  // Runtime thread.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Requested when shutdown begins: tasks and threads that can end gracefully
  // watch it. Any thread.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Orderly shutdown: requests stop_token(), sends total cancellation to every
  // task, waits up to `grace` for them; then terminal cancellation and up to
  // `grace` again; then lets both pools finish what is queued, each within
  // `grace`, stops a pool that does not and joins its threads, again bounded
  // by `grace`. Threads that still do not end are left running detached.
  // Returns true only when everything ended within the grace at the first
  // request: every task at the total cancellation, both pools without being
  // stopped. Each step that was needed beyond that is logged (warn) under
  // "runtime". Idempotent: a later call returns the first call's result. Any
  // thread but a runtime thread.
  bool shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // Number of tasks that have not ended. Any thread.
  std::size_t num_tasks() const;

 private:
  struct Pool;
  struct Tasks;

  LogSink& log_;
  RuntimeConfig config_;
  std::stop_source stop_;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
  std::shared_ptr<Tasks> tasks_;
  std::mutex shutdown_mutex_;
  std::optional<bool> shutdown_result_;
};

// A new strand on `executor`'s threads. On a runtime's workers (its
// executor, or a strand of it) the strand is of the pool's own executor
// type, which any_io_executor holds in place, so that copying it (every
// completion does) allocates nothing; a strand of an any_io_executor is too
// big for that and lives on the heap. Any other executor gets a general
// strand. Any thread.
boost::asio::any_io_executor make_strand_on(const boost::asio::any_io_executor& executor);

namespace detail {

// Runs `fn` on `pool`, stores its value in `out` and completes `handler` (void(
// std::exception_ptr)) on the handler's own executor. The handler is parked
// with that executor's context meanwhile: a job that ends after the context is
// gone (a blocking call left running at shutdown) resumes nothing.
template <typename F, typename Stored, typename Handler>
void run_on_pool(boost::asio::any_io_executor pool, F fn, std::shared_ptr<std::optional<Stored>> out,
                 Handler handler) {
  namespace asio = boost::asio;
  using Parked = ParkedHandler<std::exception_ptr>;
  asio::any_io_executor ex =
      asio::prefer(asio::require(asio::get_associated_executor(handler), asio::execution::blocking.never),
                   asio::execution::outstanding_work.tracked);
  auto parked = std::make_unique<Parked>(typename Parked::Handler(std::move(handler)), std::move(ex));
  asio::post(pool, [out = std::move(out), fn = std::move(fn), parked = std::move(parked)]() mutable {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        out->emplace();
      } else {
        out->emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Moved: the job's thread keeps no reference to the error once the
    // awaiting coroutine may be reading it.
    parked->post(std::move(error), [] {});
  });
}

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto out = std::make_shared<std::optional<Stored>>();
  // The state goes to the initiation as arguments, not lambda captures: GCC 12
  // mis-handles captured coroutine locals inside a co_await expression.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, asio::any_io_executor pool, F f, std::shared_ptr<std::optional<Stored>> o) {
        detail::run_on_pool(std::move(pool), std::move(f), std::move(o), std::move(handler));
      },
      asio::use_awaitable, blocking_executor(), std::move(fn), out);
  if constexpr (!std::is_void_v<R>) co_return std::move(**out);
}

}  // namespace omvi::core
