// A clock for tests that moves only when the test advances it, and lets the
// test wait until some thread or asynchronous sleep waits until a given instant
// (so that the test advances time only once the code under test is waiting for
// it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/clock.h"

namespace omvi::testing {

class TestClock final : public core::Clock {
 public:
  explicit TestClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start), start_(start) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moved only by hand: asynchronous sleeps wait through on_moved().
  std::optional<std::chrono::steady_clock::time_point> steady_deadline(time_point) const override {
    return std::nullopt;
  }

  bool sleep_until(time_point deadline, std::stop_token stop = {}) override {
    std::unique_lock lock(mutex_);
    ++sleepers_[deadline];
    cv_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    leave_locked(deadline);
    return reached;
  }

  // An asynchronous sleep until `wake_at` counts as a sleeper until its handle
  // is dropped.
  std::shared_ptr<void> on_moved(time_point wake_at, std::function<void()> fn) override {
    auto listener = std::make_shared<Listener>(*this, wake_at, std::move(fn));
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
    listeners_.push_back(listener);
    ++sleepers_[wake_at];
    cv_.notify_all();
    return listener;
  }

  void advance(duration d) {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      cv_.notify_all();
    }
    notify_moved();
  }
  void advance_to(time_point t) {
    {
      std::lock_guard lock(mutex_);
      if (t > now_) now_ = t;
      cv_.notify_all();
    }
    notify_moved();
  }

  // The instant the clock started at.
  time_point start() const { return start_; }

  // Blocks (in real time) until a thread or an asynchronous sleep waits until
  // exactly `deadline`.
  bool wait_for_sleeper(time_point deadline, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sleepers_.count(deadline) > 0; });
  }

 private:
  struct Listener {
    Listener(TestClock& c, time_point at, std::function<void()> f) : clock(c), wake_at(at), fn(std::move(f)) {}
    ~Listener() {
      std::lock_guard lock(clock.mutex_);
      clock.leave_locked(wake_at);
    }
    TestClock& clock;
    time_point wake_at;
    std::function<void()> fn;
  };

  void leave_locked(time_point deadline) {
    if (--sleepers_[deadline] == 0) sleepers_.erase(deadline);
    cv_.notify_all();
  }

  // Outside the lock: a listener reads now() and may end its own registration.
  void notify_moved() {
    std::vector<std::shared_ptr<Listener>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : listeners_) {
        if (auto l = w.lock()) live.push_back(std::move(l));
      }
    }
    for (const auto& l : live) l->fn();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  time_point now_;
  const time_point start_;
  std::map<time_point, int> sleepers_;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

}  // namespace omvi::testing
