// Asynchronous sleeps on an injectable Clock. On the steady clock and on clocks
// that run at their own pace (ScaledClock) the wait is an Asio steady timer set to
// the matching real instant; on a ManualClock it ends when the clock is moved past
// the deadline.
//
//   if (!co_await sleep_for(clock, 250ms, stop)) co_return;   // cancelled
//
// The clock must outlive the sleep.
#pragma once

#include "core/clock.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stop_token>

namespace omvi::core {

namespace detail {
void start_sleep(boost::asio::any_io_executor ex, Clock& clock, Clock::time_point deadline, std::stop_token stop,
                 boost::asio::any_completion_handler<void(bool)> handler, boost::asio::any_io_executor handler_ex);
}  // namespace detail

// Waits until `deadline` on `clock`. Completion signature void(bool): true when the
// deadline passed, false when cancelled by `stop` or Asio cancellation. The timer
// runs on `ex` (an I/O executor); the handler completes on its own executor.
template <typename Token = const boost::asio::use_awaitable_t<>&>
auto async_sleep_until(boost::asio::any_io_executor ex, Clock& clock, Clock::time_point deadline,
                       std::stop_token stop, Token&& token = {}) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [](auto handler, boost::asio::any_io_executor ex, Clock* clock, Clock::time_point deadline,
         std::stop_token stop) {
        // The handler's own executor, made never-blocking and work-tracking.
        auto handler_ex = boost::asio::prefer(
            boost::asio::require(boost::asio::get_associated_executor(handler), boost::asio::execution::blocking.never),
            boost::asio::execution::outstanding_work.tracked);
        detail::start_sleep(std::move(ex), *clock, deadline, std::move(stop), std::move(handler), std::move(handler_ex));
      },
      token, std::move(ex), &clock, deadline, std::move(stop));
}

// Coroutine forms on the coroutine's own executor. Runtime thread.
inline boost::asio::awaitable<bool> sleep_until(Clock& clock, Clock::time_point deadline, std::stop_token stop = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await async_sleep_until(ex, clock, deadline, std::move(stop), boost::asio::use_awaitable);
}

inline boost::asio::awaitable<bool> sleep_for(Clock& clock, Clock::duration d, std::stop_token stop = {}) {
  return sleep_until(clock, clock.now() + d, std::move(stop));
}

}  // namespace omvi::core
