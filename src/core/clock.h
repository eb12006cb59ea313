// The injectable clock. Everything that waits or measures on a scale of seconds
// takes a Clock, so that tests can run it on a manual or a scaled clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace omvi::core {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Any thread.
  virtual time_point now() const = 0;

  // Blocks the calling thread until `deadline` has passed on this clock or
  // `stop` is requested. Returns false when stopped early. Any thread but a
  // real-time one.
  virtual bool sleep_until(time_point deadline, std::stop_token stop = {}) = 0;

  bool sleep_for(duration d, std::stop_token stop = {}) { return sleep_until(now() + d, std::move(stop)); }

  // For timers that wait on the real steady clock (async sleeps): the steady-clock
  // instant at which this clock reaches `t` if nobody moves it, or nullopt for a
  // clock that moves only when told (then on_moved() says when it moved). The
  // default suits clocks that run at real pace. Any thread.
  virtual std::optional<std::chrono::steady_clock::time_point> steady_deadline(time_point t) const;

  // Registers `fn` to run after every move of a clock that moves only when told;
  // `fn` runs on the thread that moved the clock and must not move it itself.
  // `wake_at` is the instant the registration waits for, so that a clock for
  // tests can tell which sleeps are pending. The registration ends when the
  // returned handle is dropped (a call already under way may still finish).
  // Clocks that move on their own return nullptr; a clock that moves only when
  // told must implement this, or asynchronous sleeps on it never end. Any thread.
  virtual std::shared_ptr<void> on_moved(time_point wake_at, std::function<void()> fn);
};

// The process's steady clock.
Clock& steady_clock();

// A clock that moves only when advance() is called (tests). Sleepers wake when
// the clock has been advanced past their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}

  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop = {}) override;
  std::optional<std::chrono::steady_clock::time_point> steady_deadline(time_point) const override {
    return std::nullopt;
  }
  std::shared_ptr<void> on_moved(time_point wake_at, std::function<void()> fn) override;

  // Any thread. Moves the clock forward (never back), wakes sleepers whose deadline
  // has passed and runs the on_moved() listeners on the calling thread.
  void advance(duration d);
  void set(time_point t);

  // The asynchronous sleeps waiting on this clock now (live on_moved()
  // registrations), so that a test moves the clock only once the code under
  // test waits. Any thread.
  std::size_t waiters() const;
  // Those of them that wait until exactly `deadline`. Any thread.
  std::size_t waiters_until(time_point deadline) const;

 private:
  struct Listener;
  void notify_moved();

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  time_point now_;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

// A clock that runs `factor` times faster than real time from its creation
// (tests that keep real threads but shrink second-scale waits).
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);

  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop = {}) override;
  std::optional<std::chrono::steady_clock::time_point> steady_deadline(time_point t) const override;
  double factor() const { return factor_; }

  // The real steady-clock duration that corresponds to `d` on this clock.
  duration to_real(duration d) const;

 private:
  double factor_;
  time_point origin_;
};

}  // namespace omvi::core
