#include "translation/clock_timer.h"

#include <boost/asio/use_awaitable.hpp>

#include <stop_token>

#include "core/async_sleep.h"

namespace omvi::translation {

namespace asio = boost::asio;

// Touched only on the timer's executor; the stop source wakes the sleep.
struct ClockTimer::Sleep {
  std::stop_source stop;
  bool cancelled = false;
};

ClockTimer::ClockTimer(asio::any_io_executor executor, core::Clock& clock)
    : executor_(std::move(executor)), clock_(clock) {}

ClockTimer::~ClockTimer() {
  if (current_) current_->stop.request_stop();
}

asio::awaitable<bool> ClockTimer::sleep_until(core::Clock::time_point deadline) {
  auto sleep = std::make_shared<Sleep>();
  current_ = sleep;
  // An Asio timer on a clock that runs on its own; on a clock moved by hand, a
  // move listener that the clock counts among its waiters.
  bool reached =
      co_await core::async_sleep_until(executor_, clock_, deadline, sleep->stop.get_token(), asio::use_awaitable);
  if (current_ == sleep) current_.reset();
  co_return reached && !sleep->cancelled;
}

void ClockTimer::cancel() {
  if (!current_) return;
  current_->cancelled = true;
  current_->stop.request_stop();
  current_.reset();
}

}  // namespace omvi::translation
