#include "core/async_sleep.h"
#include "core/awaitable_operators.h"

#include "core/async_test_support.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;
using testing::start_until_waiting;

class AsyncSleepTest : public ::testing::Test {
 protected:
  omvi::testing::CapturingLogSink log_;
  Runtime rt_{log_, {.num_workers = 2, .num_blocking = 1, .name = "omvi-test"}};
};

TEST_F(AsyncSleepTest, ManualClockWakesSleeperWhenAdvancedPastDeadline) {
  ManualClock clock;
  const auto deadline = clock.now() + 10s;
  auto [tx, rx] = make_unbounded_channel<bool>();
  rt_.spawn("sleeper", [](ManualClock& c, Clock::time_point d, Sender<bool> tx) -> asio::awaitable<void> {
    (void)tx.try_send(co_await sleep_until(c, d));
  }(clock, deadline, tx));
  ASSERT_TRUE(omvi::testing::eventually([&] { return clock.waiters() == 1; }));
  clock.advance(9s);
  EXPECT_EQ(clock.waiters(), 1u);  // still asleep
  EXPECT_FALSE(rx.try_recv());
  clock.advance(1s);
  EXPECT_EQ(*rx.recv_for(10s), true);
  EXPECT_EQ(clock.waiters(), 0u);

  // A deadline already passed returns at once.
  EXPECT_TRUE(run_on(rt_.executor(), sleep_until(clock, deadline)));
}

TEST_F(AsyncSleepTest, ManualClockDrivesManySleepersInDeadlineOrder) {
  ManualClock clock;
  auto [tx, rx] = make_unbounded_channel<int>();
  const auto start = clock.now();
  for (int s : {3, 1, 2}) {
    rt_.spawn("sleeper", [](ManualClock& c, Clock::time_point d, int s, Sender<int> tx) -> asio::awaitable<void> {
      if (co_await sleep_until(c, d)) (void)tx.try_send(s);
    }(clock, start + std::chrono::seconds(s), s, tx));
  }
  ASSERT_TRUE(omvi::testing::eventually([&] { return clock.waiters() == 3; }));
  for (int s = 1; s <= 3; ++s) {
    clock.advance(1s);
    EXPECT_EQ(*rx.recv_for(10s), s);
  }
}

// The clock may run a sleep's listener on another thread while the sleep is
// still registering it: the sleep ends once, and its listener is gone after.
TEST_F(AsyncSleepTest, ManualClockMovedWhileTheSleepRegisters) {
  for (int round = 0; round < 200; ++round) {
    ManualClock clock;
    const auto deadline = clock.now() + 1s;
    std::thread mover([&] {
      while (clock.waiters() == 0) std::this_thread::yield();
      clock.advance(1s);
    });
    EXPECT_TRUE(run_on(rt_.executor(), sleep_until(clock, deadline)));
    mover.join();
    ASSERT_TRUE(omvi::testing::eventually([&] { return clock.waiters() == 0; })) << "round " << round;
  }
}

// The real wait is the clock's wait shrunk by the factor: read from the timer's
// real deadline, not from how long a loaded machine took to get there.
TEST_F(AsyncSleepTest, ScaledClockShrinksRealWait) {
  ScaledClock clock(1000.0);  // 1 h on the clock is 3.6 s of real time
  EXPECT_EQ(clock.to_real(1h), 3600ms);
  const auto deadline = clock.now() + 2s;
  const auto real_deadline = clock.steady_deadline(deadline);
  ASSERT_TRUE(real_deadline);
  EXPECT_LE(*real_deadline - std::chrono::steady_clock::now(), 2ms) << "two clock seconds are 2 ms of real time";
  EXPECT_TRUE(run_on(rt_.executor(), sleep_until(clock, deadline)));
  EXPECT_GE(clock.now(), deadline);
  EXPECT_GE(std::chrono::steady_clock::now(), *real_deadline);
}

TEST_F(AsyncSleepTest, StopTokenCancelsPendingSleepOnEveryClock) {
  ManualClock manual;
  ScaledClock scaled(2.0);
  const std::pair<const char*, Clock*> clocks[] = {{"steady", &steady_clock()}, {"manual", &manual}, {"scaled", &scaled}};
  for (auto [name, clock] : clocks) {
    SCOPED_TRACE(name);
    asio::io_context ctx;
    std::stop_source stop;
    auto slept = start_until_waiting(ctx, sleep_for(*clock, 1h, stop.get_token()));
    ASSERT_FALSE(*slept) << "the sleep is pending";
    // From another thread, as a stop usually comes.
    std::thread([&] { stop.request_stop(); }).join();
    ctx.run_for(20s);
    ASSERT_TRUE(*slept) << "the stop did not end the sleep";
    EXPECT_FALSE(**slept);
    EXPECT_EQ(manual.waiters(), 0u);
  }
}

TEST_F(AsyncSleepTest, RaceWithChannelCancelsTheLoser) {
  using namespace omvi::core::awaitable_operators;
  ManualClock clock;
  auto [tx, rx] = make_bounded_channel<int>(1);
  asio::io_context ctx;
  auto got = start_until_waiting(ctx, [](ManualClock& c, Receiver<int>& rx) -> asio::awaitable<int> {
    auto r = co_await (sleep_for(c, 1h) || rx.recv());
    EXPECT_EQ(r.index(), 1u);
    co_return r.index() == 1 ? *std::get<1>(r) : -1;
  }(clock, rx));
  ASSERT_FALSE(*got);
  ASSERT_EQ(clock.waiters(), 1u) << "both sides of the race wait";
  std::thread([tx = tx]() mutable { (void)tx.try_send(4); }).join();
  ctx.run_for(20s);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, 4);
  // The sleep that lost is gone: moving the clock wakes nobody and breaks nothing.
  EXPECT_EQ(clock.waiters(), 0u);
  clock.advance(2h);
}

}  // namespace
}  // namespace omvi::core
