/*
 * Checks that until_stopped() can end an operation that knows nothing of stop tokens, and that it
 * gives way when the other side of `||` finishes first. The index of the result tells which side
 * won: 0 for the left, 1 for the right.
 */
#include "core/stop_wait.h"

#include "core/async_sleep.h"
#include "core/async_test_support.h"
#include "core/awaitable_operators.h"
#include "core/runtime.h"
#include "tests/support/capturing_log_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;

TEST(UntilStopped, StopsAForeignOperationAndLosesCleanly) {
  using namespace omvi::core::awaitable_operators;
  omvi::testing::CapturingLogSink log;
  Runtime rt(log, {.num_workers = 2, .num_blocking = 1});

  // A plain Asio timer (no stop token of its own) stopped from another thread.
  std::stop_source stop;
  asio::io_context ctx;
  auto which = testing::start_until_waiting(ctx, [](std::stop_token st) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || until_stopped(st));
    co_return r.index();
  }(stop.get_token()));
  ASSERT_FALSE(*which) << "both sides wait";
  std::thread([&] { stop.request_stop(); }).join();
  // Far shorter than the timer's hour, so only the stop can end the wait in this time.
  ctx.run_for(20s);
  ASSERT_TRUE(*which) << "the stop did not end the wait";
  EXPECT_EQ(**which, 1u);

  // Already stopped: at once. Never stopped: the other side wins and the wait ends.
  run_on(rt.executor(), until_stopped(stop.get_token()));
  std::stop_source never;
  // The runtime has two workers; the strand keeps the two sides of `||` from running at the same
  // time.
  auto other = run_on(rt.make_strand(), [](std::stop_token st) -> asio::awaitable<std::size_t> {
    auto r = co_await (until_stopped(st) || sleep_for(steady_clock(), 1ms));
    co_return r.index();
  }(never.get_token()));
  EXPECT_EQ(other, 1u);
}

}  // namespace
}  // namespace omvi::core
