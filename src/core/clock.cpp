/*
 * Provides real steady time, time that moves only when told, and time that runs at a multiple of
 * the real rate. The scaled clock converts deadlines to real ones and sleeps on the steady clock.
 * The manual clock wakes blocked sleepers through a condition variable and then calls its
 * registered listeners, which it holds weakly.
 */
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
    // The predicate is never true, so spurious wake-ups go back to sleep and only the deadline or
    // a stop ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Clock::steady_deadline(time_point t) const {
  return std::chrono::steady_clock::now() + (t - now());
}

std::shared_ptr<void> Clock::on_moved(time_point, std::function<void()>) { return nullptr; }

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
  // Time decides, not the stop: a sleep whose deadline has been reached returns true even when a
  // stop was requested too.
  return now_ >= deadline;
}

struct ManualClock::Listener {
  time_point wake_at;
  std::function<void()> fn;
};

std::shared_ptr<void> ManualClock::on_moved(time_point wake_at, std::function<void()> fn) {
  auto listener = std::make_shared<Listener>(Listener{wake_at, std::move(fn)});
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
  // Stored as a weak pointer: the returned handle owns the listener, and dropping it ends the
  // registration.
  listeners_.push_back(listener);
  return listener;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [](const auto& w) { return !w.expired(); }));
}

std::size_t ManualClock::waiters_until(time_point deadline) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& w) {
    auto l = w.lock();
    return l && l->wake_at == deadline;
  }));
}

void ManualClock::notify_moved() {
  cv_.notify_all();
  // Strong references keep each listener alive through its call, so one may still run just after
  // its handle was dropped. All live ones are called, whatever their wake_at.
  std::vector<std::shared_ptr<Listener>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : listeners_) {
      if (auto l = w.lock()) live.push_back(std::move(l));
    }
  }
  // Outside the lock: a listener may read now() or register another listener.
  for (const auto& l : live) l->fn();
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    // A negative step counts as zero, so time never runs backwards.
    now_ += std::max(d, duration::zero());
  }
  notify_moved();
}

void ManualClock::set(time_point t) {
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, t);
  }
  notify_moved();
}

ScaledClock::ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}

Clock::time_point ScaledClock::now() const {
  const auto real = std::chrono::steady_clock::now() - origin_;
  // With factor 10, 2 s of real time since the origin read as 20 s; to_real turns 20 s back into 2
  // s.
  return origin_ + std::chrono::duration_cast<duration>(real * factor_);
}

Clock::duration ScaledClock::to_real(duration d) const {
  return std::chrono::duration_cast<duration>(d / factor_);
}

std::optional<std::chrono::steady_clock::time_point> ScaledClock::steady_deadline(time_point t) const {
  return origin_ + to_real(t - origin_);
}

bool ScaledClock::sleep_until(time_point deadline, std::stop_token stop) {
  const auto real_deadline = origin_ + to_real(deadline - origin_);
  return steady_clock().sleep_until(real_deadline, std::move(stop));
}

}  // namespace omvi::core
