#include "core/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <unordered_map>

namespace omvi::core {

namespace asio = boost::asio;

namespace {
// The pool the calling thread serves, if any.
thread_local const void* t_pool = nullptr;
}  // namespace

namespace detail {

struct TaskState {
  TaskState(std::string n, asio::strand<asio::io_context::executor_type> s)
      : name(std::move(n)), strand(std::move(s)) {
    auto [tx, rx] = make_watch<std::optional<TaskEnd>>(std::nullopt);
    end_tx = std::move(tx);
    end_rx = std::move(rx);
  }

  void finish(TaskEnd end) {
    release_strand();
    done = true;
    end_tx.send(std::move(end));
  }

  // A strand must not outlive its io_context, but a handle may outlive the
  // runtime: the task's state drops its executors when the task ends or the
  // runtime goes away.
  // Called on the strand when the task ends, or once the pools have stopped. The
  // signal's handler holds an executor too.
  void release_strand() {
    std::lock_guard lock(mutex);
    signal.slot().clear();
    strand.reset();
  }

  const std::string name;
  std::mutex mutex;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;  // guarded by mutex
  asio::cancellation_signal signal;  // used on the strand only
  WatchSender<std::optional<TaskEnd>> end_tx;
  WatchReceiver<std::optional<TaskEnd>> end_rx;
  std::atomic<bool> done{false};
};

}  // namespace detail

// ---------------------------------------------------------------- TaskHandle

void TaskHandle::cancel(asio::cancellation_type type) const {
  if (!state_ || state_->done) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->strand) return;
  asio::post(*state_->strand, [s = state_, type] {
    if (!s->done) s->signal.emit(type);
  });
}

bool TaskHandle::done() const { return !state_ || state_->done; }

const std::string& TaskHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

asio::awaitable<Result<TaskEnd, ChannelError>> TaskHandle::join(std::stop_token stop) const {
  if (!state_) co_return unexpected(ChannelError::closed);
  auto rx = state_->end_rx;
  auto s = state_;  // keep the state alive across the wait
  for (;;) {
    if (auto end = rx.get()) co_return *end;
    auto r = co_await rx.changed(stop);
    if (!r) co_return unexpected(r.error());
    if (*r) co_return **r;
  }
}

Result<TaskEnd, ChannelError> TaskHandle::join_for(std::chrono::steady_clock::duration timeout) const {
  if (!state_) return unexpected(ChannelError::closed);
  auto rx = state_->end_rx;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = rx.get()) return *end;
    auto r = rx.changed_for(deadline - std::chrono::steady_clock::now());
    if (!r) return unexpected(r.error());
    if (*r) return **r;
  }
}

// ---------------------------------------------------------------- pools

struct Runtime::Pool {
  Pool(const std::string& prefix, int n, LogSink& log)
      : prefix(prefix), ioc(std::make_shared<asio::io_context>(n)), guard(asio::make_work_guard(*ioc)) {
    for (int i = 0; i < std::max(n, 1); ++i) {
      threads.emplace_back(
          prefix + std::to_string(i),
          [ioc = ioc, &log, self = this](std::stop_token) {
            t_pool = self;
            for (;;) {
              try {
                ioc->run();
                return;
              } catch (const std::exception& e) {
                // A handler posted directly (not a task) threw; keep the pool going.
                log.write(LogLevel::error, "runtime", std::string("handler failed: ") + e.what());
              }
            }
          },
          log);
    }
  }

  // Lets the threads finish what is queued, then stops the context. Each wait is
  // bounded by `grace`; threads still running after that are detached. True
  // when the threads ended within the first grace, without being stopped.
  bool stop_and_join(std::chrono::milliseconds grace, LogSink& log) {
    guard.reset();
    bool ok = true;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& t : threads) {
      if (!t.join_for(deadline - std::chrono::steady_clock::now())) ok = false;
    }
    if (ok) return true;
    log.write(LogLevel::warn, "runtime", "the " + prefix + "N threads still ran after the grace; stopping them");
    ioc->stop();
    deadline = std::chrono::steady_clock::now() + grace;
    for (auto& t : threads) {
      if (t.joinable() && !t.join_for(deadline - std::chrono::steady_clock::now())) {
        log.write(LogLevel::error, "runtime", t.name() + " did not stop; left running");
        t.detach();
      }
    }
    return false;
  }

  const std::string prefix;  // "<name>-worker-"
  std::shared_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<NamedThread> threads;
};

struct Runtime::Tasks {
  // Runs on the task's strand when it ends. Holds no reference to the Runtime, so
  // a task that ends late on a worker left running after shutdown is harmless.
  void task_ended(const std::shared_ptr<detail::TaskState>& task, std::exception_ptr e) {
    TaskEnd end;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        end.how = se.code() == asio::error::operation_aborted ? TaskEnd::How::cancelled : TaskEnd::How::failed;
        end.message = se.what();
      } catch (const std::exception& ex) {
        end.how = TaskEnd::How::failed;
        end.message = ex.what();
      } catch (...) {
        end.how = TaskEnd::How::failed;
        end.message = "unknown exception";
      }
      if (end.how == TaskEnd::How::failed) {
        end.error = e;
        log->write(LogLevel::error, "runtime", "task " + task->name + " failed: " + end.message);
      } else {
        log->write(LogLevel::debug, "runtime", "task " + task->name + " cancelled");
      }
    }
    task->finish(std::move(end));
    std::lock_guard lock(mutex);
    live.erase(task.get());
    cv.notify_all();
  }

  LogSink* log = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<detail::TaskState*, std::shared_ptr<detail::TaskState>> live;
  bool stopping = false;

  bool wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return live.empty(); });
  }

  std::string live_names() {
    std::lock_guard lock(mutex);
    std::string names;
    for (auto& [p, s] : live) names += (names.empty() ? "" : ", ") + s->name;
    return names;
  }

  void cancel_all(asio::cancellation_type type) {
    std::lock_guard lock(mutex);
    for (auto& [p, s] : live) TaskHandle(s).cancel(type);
  }
};

// ---------------------------------------------------------------- Runtime

Runtime::Runtime(LogSink& log, RuntimeConfig config)
    : log_(log),
      config_(std::move(config)),
      workers_(std::make_unique<Pool>(config_.name + "-worker-", config_.num_workers, log)),
      blocking_(std::make_unique<Pool>(config_.name + "-blocking-", config_.num_blocking, log)),
      tasks_(std::make_shared<Tasks>()) {
  tasks_->log = &log_;
}

Runtime::~Runtime() {
  shutdown();
  {
    std::lock_guard lock(tasks_->mutex);
    for (auto& [p, s] : tasks_->live) s->release_strand();
    tasks_->live.clear();
  }
  // The blocking pool goes first: work still queued there refers to the workers.
  blocking_.reset();
  workers_.reset();
}

asio::any_io_executor Runtime::executor() const { return workers_->ioc->get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(workers_->ioc->get_executor()); }

asio::any_io_executor make_strand_on(const asio::any_io_executor& executor) {
  using Pool = asio::io_context::executor_type;
  if (const auto* pool = executor.target<Pool>()) return asio::make_strand(*pool);
  if (const auto* strand = executor.target<asio::strand<Pool>>()) return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(executor);
}

asio::any_io_executor Runtime::blocking_executor() const { return blocking_->ioc->get_executor(); }

std::size_t Runtime::num_tasks() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->live.size();
}

TaskHandle Runtime::spawn(std::string name, asio::awaitable<void> task) {
  auto st = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(workers_->ioc->get_executor()));
  {
    std::lock_guard lock(tasks_->mutex);
    if (tasks_->stopping) {
      st->finish(TaskEnd{TaskEnd::How::cancelled, nullptr, "runtime is shutting down"});
      return TaskHandle(st);
    }
    tasks_->live.emplace(st.get(), st);
  }
  // Tasks see total, partial and terminal cancellation (Asio's default is
  // terminal only), so that the first round of shutdown ends every waiting task,
  // also one waiting in the core's awaitable operators, whose operands hear what
  // the task lets through. A task that wants a graceful end catches the
  // cancelled wait, resets its cancellation state and finishes (until terminal
  // cancellation comes).
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<void> {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await std::move(t);
  };
  asio::co_spawn(*st->strand, wrapped(std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), [tasks = tasks_, st](std::exception_ptr e) {
                   tasks->task_ended(st, std::move(e));
                 }));
  return TaskHandle(st);
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  if (t_pool == workers_.get() || t_pool == blocking_.get()) {
    // It would wait for its own thread.
    log_.write(LogLevel::error, "runtime", "shutdown called from a runtime thread; ignored");
    return false;
  }
  std::lock_guard guard(shutdown_mutex_);
  if (shutdown_result_) return *shutdown_result_;
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->stopping = true;
  }
  stop_.request_stop();
  bool ok = true;
  tasks_->cancel_all(asio::cancellation_type::total);
  if (!tasks_->wait_empty(grace)) {
    ok = false;
    log_.write(LogLevel::warn, "runtime", "tasks still running after the grace; cancelling them terminally: " +
                                              tasks_->live_names());
    tasks_->cancel_all(asio::cancellation_type::terminal);
    if (!tasks_->wait_empty(grace))
      log_.write(LogLevel::warn, "runtime", "tasks still running at shutdown: " + tasks_->live_names());
  }
  ok = workers_->stop_and_join(grace, log_) && ok;
  ok = blocking_->stop_and_join(grace, log_) && ok;
  shutdown_result_ = ok;
  return ok;
}

}  // namespace omvi::core
