// A cell holding at most one registered wake-up of a reader. The reader
// registers before it sleeps; a producer (device callback, error callback,
// worker) wakes it. Lock-free: registration and waking may race, and a wake
// that lands during a registration wakes the newly registered waker.
//
// The audio thread never frees a waker: a registrant keeps its own reference
// to its WakeTarget, so the callback only drops a reference count.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>

namespace omvi::resampler {

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  // Any thread, including a real-time one: must not block or allocate.
  virtual void wake() noexcept = 0;
};
using Waker = std::shared_ptr<WakeTarget>;

class WakerCell {
 public:
  // Consumer thread. Replaces a different registered waker.
  void register_waker(const Waker& waker) {
    unsigned expected = kIdle;
    if (state_.compare_exchange_strong(expected, kRegistering, std::memory_order_acquire)) {
      if (waker_ != waker) waker_ = waker;
      expected = kRegistering;
      if (!state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
        // A wake came in while registering: honour it now.
        Waker w = std::move(waker_);
        waker_.reset();
        state_.store(kIdle, std::memory_order_release);
        if (w) w->wake();
      }
      return;
    }
    // A wake is in progress: wake the new waker directly.
    if (expected & kWaking) {
      if (waker) waker->wake();
    }
  }

  // Any thread. Takes the registered waker out and runs it.
  void wake() noexcept {
    if (state_.fetch_or(kWaking, std::memory_order_acq_rel) == kIdle) {
      Waker w = std::move(waker_);
      waker_.reset();
      state_.fetch_and(~kWaking, std::memory_order_release);
      if (w) w->wake();
    }
  }

 private:
  static constexpr unsigned kIdle = 0;
  static constexpr unsigned kRegistering = 1;
  static constexpr unsigned kWaking = 2;
  std::atomic<unsigned> state_{kIdle};
  Waker waker_;
};

// A waker that a blocking consumer waits on.
class SemaphoreWaker final : public WakeTarget {
 public:
  void wake() noexcept override { semaphore_.release(); }
  // Returns false when the deadline passed without a wake.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!semaphore_.try_acquire_until(deadline)) return false;
    while (semaphore_.try_acquire()) {
    }
    return true;
  }

 private:
  std::counting_semaphore<(1 << 30)> semaphore_{0};
};

}  // namespace omvi::resampler
