// A cancellable asynchronous sleep on an injectable core::Clock, for the
// stream client's second-scale timers: core's async sleep, which on a clock
// moved by hand (tests) registers with the clock, so that the test sees each
// sleep and its deadline as a waiter. No thread of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "core/clock.h"

namespace omvi::translation {

class ClockTimer {
 public:
  ClockTimer(boost::asio::any_io_executor executor, core::Clock& clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Sleeps until `deadline` on the clock. Returns true when it was reached,
  // false when cancel() came first. One sleep at a time; on the executor.
  boost::asio::awaitable<bool> sleep_until(core::Clock::time_point deadline);

  // Ends the sleep in progress (if any) with false. On the executor.
  void cancel();

  core::Clock& clock() const { return clock_; }

 private:
  struct Sleep;
  boost::asio::any_io_executor executor_;
  core::Clock& clock_;
  std::shared_ptr<Sleep> current_;
};

}  // namespace omvi::translation
