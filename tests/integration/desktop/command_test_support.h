// Calling commands the way a page does, against any desktop, and collecting
// the one answer each call gets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/desktop.h"
#include "shell/command_dispatcher.h"
#include "shell/task_runner.h"

namespace omvi::testing {

// Tasks wait until the test runs them, so a test sees whether a command was
// answered inside the dispatcher call (main thread) or later (a task).
class ManualTaskRunner final : public shell::TaskRunner {
 public:
  bool spawn(std::string, std::function<void()> task) override {
    std::lock_guard l(mutex_);
    if (down_) return false;
    tasks_.push_back(std::move(task));
    return true;
  }
  // Coroutine bodies run to their end on a private loop when run_all() reaches them.
  bool spawn_async(std::string name, std::function<boost::asio::awaitable<void>()> task) override {
    return spawn(std::move(name), [task = std::move(task)] {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, task(), boost::asio::detached);
      io.run();
    });
  }
  void shut_down() override {
    std::lock_guard l(mutex_);
    down_ = true;
    tasks_.clear();
  }
  size_t run_all() {
    size_t n = 0;
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard l(mutex_);
        if (tasks_.empty()) return n;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      t();
      ++n;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool down_ = false;
};

struct Answer {
  int count = 0;
  bool ok = false;
  desktop::Json value;
};

// One call: `args_text` is the page's argument object as JSON text.
struct Call {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  bool handled = false;

  Call(desktop::Desktop& app, std::string name, const std::string& args_text, std::string window = "main") {
    desktop::CommandRequest r;
    r.name = std::move(name);
    r.window = std::move(window);
    auto parsed = desktop::parse_command_args(args_text);
    if (parsed) {
      r.payload = std::move(*parsed);
    } else {
      r.payload_error = parsed.error();
    }
    auto a = answer;
    r.responder = std::make_shared<desktop::Responder>(r.name, [a](bool ok, desktop::Json v) {
      ++a->count;
      a->ok = ok;
      a->value = std::move(v);
    });
    auto responder = r.responder;
    handled = shell::dispatch_command(app, std::move(r));
    // What the desktop layer does with a name the program does not know.
    if (!handled) responder->reject("Command " + responder->command() + " not found");
  }
};

// Answers of calls that run on real runtime threads, collected from any
// thread.
struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<bool, desktop::Json>> got;

  std::shared_ptr<desktop::Responder> responder(std::string command) {
    return std::make_shared<desktop::Responder>(std::move(command), [this](bool ok, desktop::Json v) {
      std::lock_guard l(mutex);
      got.emplace_back(ok, std::move(v));
      cv.notify_all();
    });
  }
  // Waits (bounded, generously) until `n` answers came; returns a copy.
  std::vector<std::pair<bool, desktop::Json>> wait(size_t n) {
    std::unique_lock l(mutex);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
    return got;
  }
  size_t count() {
    std::lock_guard l(mutex);
    return got.size();
  }
};

}  // namespace omvi::testing
