// A cell holding at most one registered wake-up of a reader. The reader
// registers before it sleeps; a producer (device callback, error callback,
// worker) wakes it. A registration fires at most once. Lock-free on the
// producer side: registration and waking may race, and a wake that lands
// during a registration wakes the newly registered waker.
//
// The cell owns its reference to the registered waker and gives it up only on
// the reader's side (a new registration or `unregister_waker`). A producer
// only borrows the waker for the duration of its `wake()` call, so it never
// drops a reference and can never free a waker on a real-time thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>

namespace omvi::audio::common {

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  // Any thread, including a real-time one: must not block or allocate.
  virtual void wake() noexcept = 0;
};
using Waker = std::shared_ptr<WakeTarget>;

class WakerCell {
 public:
  WakerCell() = default;
  WakerCell(const WakerCell&) = delete;
  WakerCell& operator=(const WakerCell&) = delete;

  // Reader thread. Registers `waker` (replacing a different one, whose
  // reference is released here) and arms it for the next wake.
  void register_waker(const Waker& waker) {
    if (!waker) {
      unregister_waker();
      return;
    }
    unsigned s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s & kWaking) {
        // A wake is in progress and its waker is borrowed: it cannot be
        // replaced now, so the wake reaches the new waker directly.
        waker->wake();
        return;
      }
      if (state_.compare_exchange_weak(s, (s & ~kArmed) | kWriting, std::memory_order_acquire)) break;
    }
    if (waker_ != waker) {
      waker_ = waker;
      target_ = waker_.get();
    }
    s = kWriting;
    for (;;) {
      if (s & kPendingWake) {
        // A wake came in while registering: honour it now.
        if (state_.compare_exchange_weak(s, kIdle, std::memory_order_acq_rel)) {
          waker->wake();
          return;
        }
      } else if (state_.compare_exchange_weak(s, kArmed, std::memory_order_acq_rel)) {
        return;
      }
    }
  }

  // Reader thread: the reader stops waiting or goes away. Releases the
  // registered waker here; waits out a wake in progress (a non-blocking
  // call) that still borrows it.
  void unregister_waker() {
    unsigned s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s & kWaking) {
        std::this_thread::yield();
        s = state_.load(std::memory_order_acquire);
        continue;
      }
      if (state_.compare_exchange_weak(s, kWriting, std::memory_order_acquire)) break;
    }
    target_ = nullptr;
    Waker released = std::move(waker_);
    waker_.reset();
    // A wake that lands now has nobody to wake.
    state_.store(kIdle, std::memory_order_release);
  }

  // Any thread, including a real-time one: never allocates, blocks or frees.
  // Runs the armed waker, if any, and disarms it.
  void wake() noexcept {
    unsigned s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s & kWriting) {
        if (state_.compare_exchange_weak(s, s | kPendingWake, std::memory_order_acq_rel)) return;
      } else if (!(s & kArmed)) {
        return;
      } else if (state_.compare_exchange_weak(s, (s & ~kArmed) | kWaking, std::memory_order_acq_rel)) {
        break;
      }
    }
    target_->wake();
    state_.fetch_and(~kWaking, std::memory_order_release);
  }

 private:
  static constexpr unsigned kIdle = 0;
  static constexpr unsigned kArmed = 1;        // target_ is set and not yet woken
  static constexpr unsigned kWriting = 2;      // the reader is changing the slot
  static constexpr unsigned kPendingWake = 4;  // a wake came in while kWriting
  static constexpr unsigned kWaking = 8;       // a producer borrows target_
  std::atomic<unsigned> state_{kIdle};
  // Written only by the reader under kWriting; target_ read by a producer only under kWaking.
  Waker waker_;
  WakeTarget* target_ = nullptr;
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

}  // namespace omvi::audio::common
