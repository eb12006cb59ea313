// A wake-up for one coroutine that waits on many sources at once. The sources
// ring it from any thread (a channel or watch cell rings the wake-up set on
// its receiver whenever a value arrives or it closes, a StopRing when its
// std::stop_token is asked to stop); the owner looks at its
// sources without waiting and, when none has anything, waits on the wake-up
// alone, up to a deadline on a Clock.
//
//   auto wake = std::make_shared<Wakeup>();
//   rx.set_wakeup(wake);
//   for (;;) {
//     wake->reset();                                  // before looking
//     if (auto v = rx.try_recv()) { ...; continue; }
//     co_await wake->wait_until(clock, next_tick);
//   }
//
// The registrations stay in place from one wait to the next, so a turn that
// waits starts nothing per source: a wait costs no allocation of its own, and
// ending the owner's interest is dropping the wake-up (a source then rings no
// one). A ring that comes while no one waits is kept until the next reset or
// wait, so nothing that arrives between the look and the wait is missed. A
// wake-up carries no value and may come for nothing (a value already taken):
// the owner looks again.
#pragma once

#include "core/clock.h"
#include "core/detail/parked_handler.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace omvi::core {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // Wakes the waiting owner, or makes its next wait end at once. Never
  // blocks for long and allocates only to post the owner's resumption (from
  // a thread of the runtime, Asio's recycled memory). Any thread.
  void ring();

  // Forgets a ring not waited for yet: the owner calls it before it looks at
  // its sources, so that what it finds there does not wake it again. Owner.
  void reset();

  // Waits until rung (or rung since the last reset or wait) or `deadline`
  // on `clock` has passed (time_point::max(): no deadline). The alarm for the
  // deadline stays set between waits and is moved only when the deadline
  // changes. Asio cancellation of the owner ends the wait with
  // operation_aborted. One wait at a time; runtime thread (the owner's).
  // `clock` must outlive the wake-up.
  boost::asio::awaitable<void> wait_until(Clock& clock, Clock::time_point deadline);
  boost::asio::awaitable<void> wait() { return wait_until(steady_clock(), Clock::time_point::max()); }

  // Whether the owner is parked in a wait now (tests act once it is). Any thread.
  bool waiting() const;

 private:
  friend struct WakeupAccess;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Sets the alarm for `deadline` unless it is set for it already.
  void set_alarm(const boost::asio::any_io_executor& ex, Clock& clock, Clock::time_point deadline);
  // Parks the owner's handler (to run on `ex`, its own executor), or
  // completes it when rung already.
  void park(Handler handler, boost::asio::any_io_executor ex);
  // Caller holds the lock; completes the parked handler with `ec`.
  void complete_locked(boost::system::error_code ec);

  mutable std::mutex mutex_;
  bool rung_ = false;
  // The owner's handler while it waits, with its executor (see
  // detail/parked_handler.h).
  std::optional<detail::ParkedHandler<boost::system::error_code>> parked_;

  // The alarm; only the owner touches it.
  Clock* alarm_clock_ = nullptr;
  std::optional<Clock::time_point> alarm_at_;
  std::optional<boost::asio::steady_timer> timer_;  // clocks at real pace
  std::shared_ptr<void> moved_;                     // clocks moved by hand
};

// Wake-ups a source rings once it has released its own lock, so that the
// owner, resumed at once on another thread, does not find that lock still
// taken when it looks. Declare it before the lock guard: it is destroyed,
// and rings, after the guard. Holds a few without allocating.
//
//   DeferredRings rings;
//   std::lock_guard lock(mutex);
//   buffer.push(v);
//   rings.add(wakeup.lock());
class DeferredRings {
 public:
  DeferredRings() = default;
  DeferredRings(const DeferredRings&) = delete;
  DeferredRings& operator=(const DeferredRings&) = delete;
  ~DeferredRings() {
    for (std::size_t i = 0; i < count_; ++i) held_[i]->ring();
    for (const auto& w : more_) w->ring();
  }

  // Null: nothing to ring.
  void add(std::shared_ptr<Wakeup> wakeup) {
    if (!wakeup) return;
    if (count_ < held_.size()) {
      held_[count_++] = std::move(wakeup);
    } else {
      more_.push_back(std::move(wakeup));
    }
  }

 private:
  std::array<std::shared_ptr<Wakeup>, 4> held_;
  std::size_t count_ = 0;
  std::vector<std::shared_ptr<Wakeup>> more_;
};

// Rings a wake-up when a std::stop_token is asked to stop (at once when it
// has been already), so that an owner whose sources include a stop token
// waits on the wake-up alone and looks at stop_requested(). Registered once,
// for as long as it lives; the ring runs on the thread that asks to stop. Not
// movable.
//
//   StopRing on_stop(stop, wake);
//   for (;;) {
//     wake->reset();
//     if (stop.stop_requested()) break;
//     ...
class StopRing {
 public:
  StopRing(std::stop_token stop, std::shared_ptr<Wakeup> wakeup)
      : callback_(std::move(stop), Ring{std::move(wakeup)}) {}

 private:
  struct Ring {
    std::shared_ptr<Wakeup> wakeup;
    void operator()() const {
      if (wakeup) wakeup->ring();
    }
  };
  std::stop_callback<Ring> callback_;
};

}  // namespace omvi::core
