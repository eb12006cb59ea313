// Dedicated threads with a name and a stop token ("omvi-playback", "omvi-watch").
// Linux keeps 15 bytes of a thread name: the OS gets the name cut to that length,
// log lines get it whole (current_thread_name()).
#pragma once

#include "core/log.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace omvi::core {

// Names the calling thread. Any thread.
void set_current_thread_name(std::string_view name);

// The calling thread's whole name, or "" when it was never named. Any thread.
const std::string& current_thread_name();

// The name as the OS keeps it: at most 15 bytes.
std::string os_thread_name(std::string_view name);

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `fn(stop_token)` on a new thread called `name`. An exception leaving
  // `fn` is logged under "thread" and ends the thread.
  NamedThread(std::string name, std::function<void(std::stop_token)> fn, LogSink& log = null_log_sink());
  NamedThread(NamedThread&&) noexcept = default;
  // Stops and joins the current thread first.
  NamedThread& operator=(NamedThread&& other) noexcept;
  // Requests stop and joins.
  ~NamedThread();

  // Any thread.
  void request_stop();
  std::stop_token get_stop_token() const { return thread_.get_stop_token(); }
  bool finished() const;

  // Waits up to `timeout` for the thread to end; joins it and returns true when it
  // did. Any thread but this one.
  bool join_for(std::chrono::steady_clock::duration timeout);
  // Waits without a limit. Any thread but this one.
  void join();
  // Lets a thread that did not stop in time run on alone. Whatever it uses must
  // stay alive (hold it through shared pointers).
  void detach();

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  struct Done {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::jthread thread_;
};

}  // namespace omvi::core
