#include "core/clock.h"

#include <algorithm>

namespace omvi::core {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(time_point deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  return now_ >= deadline;
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  cv_.notify_all();
}

void ManualClock::set(time_point t) {
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, t);
  }
  cv_.notify_all();
}

ScaledClock::ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}

Clock::time_point ScaledClock::now() const {
  const auto real = std::chrono::steady_clock::now() - origin_;
  return origin_ + std::chrono::duration_cast<duration>(real * factor_);
}

Clock::duration ScaledClock::to_real(duration d) const {
  return std::chrono::duration_cast<duration>(d / factor_);
}

bool ScaledClock::sleep_until(time_point deadline, std::stop_token stop) {
  const auto real_deadline = origin_ + to_real(deadline - origin_);
  return steady_clock().sleep_until(real_deadline, std::move(stop));
}

}  // namespace omvi::core
