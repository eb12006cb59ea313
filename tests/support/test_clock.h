// A clock for tests that moves only when the test advances it, and lets the
// test wait until some thread sleeps until a given instant (so that the test
// advances time only once the code under test is waiting for it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/clock.h"

namespace omvi::testing {

class TestClock final : public core::Clock {
 public:
  explicit TestClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start), start_(start) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moved only by hand: asynchronous sleeps fall back to sleep_until().
  std::optional<std::chrono::steady_clock::time_point> steady_deadline(time_point) const override {
    return std::nullopt;
  }

  bool sleep_until(time_point deadline, std::stop_token stop = {}) override {
    std::unique_lock lock(mutex_);
    ++sleepers_[deadline];
    cv_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    if (--sleepers_[deadline] == 0) sleepers_.erase(deadline);
    cv_.notify_all();
    return reached;
  }

  void advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    cv_.notify_all();
  }
  void advance_to(time_point t) {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    cv_.notify_all();
  }

  // The instant the clock started at.
  time_point start() const { return start_; }

  // Blocks (in real time) until a thread sleeps until exactly `deadline`.
  bool wait_for_sleeper(time_point deadline, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sleepers_.count(deadline) > 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  time_point now_;
  const time_point start_;
  std::map<time_point, int> sleepers_;
};

}  // namespace omvi::testing
