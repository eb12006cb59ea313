/*
 * Runs a function on its own thread and records its end in a Done block shared by the thread and
 * its owner. The thread sets the flag there as its last step; finished() reads it and join_for()
 * waits on it, as std::jthread has no timed join. Assignment and destruction request stop, then
 * wait without limit, so the function must watch its token.
 */
#include "core/named_thread.h"

#include <pthread.h>

#include <exception>

namespace omvi::core {

namespace {
thread_local std::string t_name;
}

// Linux rejects a longer name outright, so without the cut the thread would stay unnamed.
std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return t_name; }

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> fn, LogSink& log)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
  // Captures copies of the name and Done pointer, never `this`, so the NamedThread may move while
  // the thread runs. `log` is held by reference and must outlive the thread.
  thread_ = std::jthread([name = name_, fn = std::move(fn), done = done_, &log](std::stop_token stop) {
    set_current_thread_name(name);
    try {
      fn(std::move(stop));
    } catch (const std::exception& e) {
      log.write(LogLevel::error, "thread", name + " ended by an exception: " + e.what());
    } catch (...) {
      log.write(LogLevel::error, "thread", name + " ended by an unknown exception");
    }
    // Reached after a return and after an exception alike, so join_for() wakes either way.
    std::lock_guard lock(done->mutex);
    done->finished = true;
    done->cv.notify_all();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void NamedThread::request_stop() { thread_.request_stop(); }

bool NamedThread::finished() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

bool NamedThread::join_for(std::chrono::steady_clock::duration timeout) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(done_->mutex);
    // On a timeout the thread stays joinable and no stop is requested, so the caller may try
    // again.
    if (!done_->cv.wait_for(lock, timeout, [&] { return done_->finished; })) return false;
  }
  thread_.join();
  return true;
}

void NamedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void NamedThread::detach() {
  // Afterwards the destructor neither stops nor waits for it; finished() still works through the
  // shared Done.
  if (thread_.joinable()) thread_.detach();
}

}  // namespace omvi::core
