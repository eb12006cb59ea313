#include "translation/clock_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stop_token>
#include <thread>

#include "core/async_sleep.h"

namespace omvi::translation {

namespace asio = boost::asio;

struct ClockTimer::Sleep {
  explicit Sleep(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;  // on the steady clock: the sleep itself; otherwise a wake-up signal
  std::stop_source stop;
  bool done = false;
  bool reached = false;
  bool cancelled = false;
};

ClockTimer::ClockTimer(asio::any_io_executor executor, core::Clock& clock)
    : executor_(std::move(executor)), clock_(clock) {}

ClockTimer::~ClockTimer() {
  if (current_) current_->stop.request_stop();
}

asio::awaitable<bool> ClockTimer::sleep_until(core::Clock::time_point deadline) {
  auto sleep = std::make_shared<Sleep>(executor_);
  current_ = sleep;
  if (clock_.steady_deadline(deadline)) {
    // A clock that runs on its own (steady, scaled): an Asio timer.
    bool reached = co_await core::async_sleep_until(executor_, clock_, deadline, sleep->stop.get_token(),
                                                    asio::use_awaitable);
    if (current_ == sleep) current_.reset();
    co_return reached && !sleep->cancelled;
  }
  // A clock moved by hand (tests): the clock's own blocking sleep on a helper
  // thread, so that the clock sees every sleeper and its deadline.
  std::thread([sleep, &clock = clock_, deadline, work = asio::make_work_guard(executor_)]() mutable {
    bool reached = clock.sleep_until(deadline, sleep->stop.get_token());
    asio::post(work.get_executor(), [sleep, reached] {
      sleep->done = true;
      sleep->reached = reached;
      sleep->signal.cancel();
    });
  }).detach();
  while (!sleep->done && !sleep->cancelled) {
    co_await sleep->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (current_ == sleep) current_.reset();
  co_return sleep->reached && !sleep->cancelled;
}

void ClockTimer::cancel() {
  if (!current_) return;
  current_->cancelled = true;
  current_->stop.request_stop();
  current_->signal.cancel();
  current_.reset();
}

}  // namespace omvi::translation
