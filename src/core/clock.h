// The injectable clock. Everything that waits or measures on a scale of seconds
// takes a Clock, so that tests can run it on a manual or a scaled clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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

  void advance(duration d);
  void set(time_point t);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  time_point now_;
};

// A clock that runs `factor` times faster than real time from its creation
// (tests that keep real threads but shrink second-scale waits).
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);

  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop = {}) override;
  double factor() const { return factor_; }

  // The real steady-clock duration that corresponds to `d` on this clock.
  duration to_real(duration d) const;

 private:
  double factor_;
  time_point origin_;
};

}  // namespace omvi::core
