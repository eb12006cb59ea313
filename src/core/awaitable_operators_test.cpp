#include "core/awaitable_operators.h"

#include "core/async_mutex.h"
#include "core/async_sleep.h"
#include "core/async_test_support.h"
#include "core/channel.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "core/stop_wait.h"
#include "core/watch.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace omvi::core::awaitable_operators;
using omvi::testing::CapturingLogSink;

// What the waits of one case wait on. Nothing here ever completes by itself:
// only a cancellation ends a wait.
struct Parked {
  Parked() {
    auto [tx, rx] = make_bounded_channel<int>(1);
    channel_tx = std::move(tx);
    channel_rx = std::move(rx);
    auto [otx, orx] = make_oneshot<int>();
    oneshot_tx = std::move(otx);
    oneshot_rx = std::move(orx);
    auto [wtx, wrx] = make_watch<int>(0);
    watch_tx = std::move(wtx);
    watch_rx = std::move(wrx);
    held = mutex.try_lock();
  }

  ManualClock clock;
  Sender<int> channel_tx;
  Receiver<int> channel_rx;
  OneShotSender<int> oneshot_tx;
  OneShotReceiver<int> oneshot_rx;
  WatchSender<int> watch_tx;
  WatchReceiver<int> watch_rx;
  AsyncMutex<> mutex;
  std::optional<AsyncMutexGuard<std::monostate>> held;
  std::stop_source never;  // never requested
};

// The kinds of waits the program races with `||` (and `&&`), each against a
// sleep on the manual clock.
asio::awaitable<void> channel_receive(Parked& p) { (void)co_await (p.channel_rx.recv() || sleep_for(p.clock, 24h)); }
asio::awaitable<void> oneshot_receive(Parked& p) { (void)co_await (p.oneshot_rx.recv() || sleep_for(p.clock, 24h)); }
asio::awaitable<void> watch_change(Parked& p) { (void)co_await (p.watch_rx.changed() || sleep_for(p.clock, 24h)); }
asio::awaitable<void> mutex_lock(Parked& p) {
  (void)co_await (p.mutex.async_lock({}, asio::use_awaitable) || sleep_for(p.clock, 24h));
}
asio::awaitable<void> stop_token(Parked& p) {
  (void)co_await (until_stopped(p.never.get_token()) || sleep_for(p.clock, 24h));
}
// An Asio operation throws when cancelled (the core's waits return a value):
// both operands throw, and the wait still ends as cancelled.
asio::awaitable<void> asio_timer(Parked& p) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  (void)co_await (timer.async_wait(asio::use_awaitable) || sleep_for(p.clock, 24h));
}
asio::awaitable<void> three_operands(Parked& p) {
  (void)co_await (p.channel_rx.recv() || until_stopped(p.never.get_token()) || sleep_for(p.clock, 24h));
}
asio::awaitable<void> nested(Parked& p) {
  (void)co_await (p.channel_rx.recv() || (until_stopped(p.never.get_token()) || sleep_for(p.clock, 24h)));
}
asio::awaitable<void> both(Parked& p) { (void)co_await (p.channel_rx.recv() && sleep_for(p.clock, 24h)); }

struct Case {
  const char* name;
  asio::awaitable<void> (*wait)(Parked&);
  // Both operands wait. Where a wait has no count of its own, the sleep's
  // count shows it: the operands start in order on the task's strand.
  std::function<bool(Parked&)> parked;
};

bool sleeping(Parked& p) { return p.clock.waiters() == 1; }
bool receiving_and_sleeping(Parked& p) { return p.channel_rx.waiting_receivers() == 1 && sleeping(p); }

const Case kCases[] = {
    {"channel receive", channel_receive, receiving_and_sleeping},
    {"one-shot receive", oneshot_receive, sleeping},
    {"watch change", watch_change, sleeping},
    {"mutex lock", mutex_lock, [](Parked& p) { return p.mutex.num_waiting() == 1 && sleeping(p); }},
    {"stop token", stop_token, sleeping},
    {"Asio timer", asio_timer, sleeping},
    {"three operands", three_operands, receiving_and_sleeping},
    {"nested", nested, receiving_and_sleeping},
    {"both (&&)", both, receiving_and_sleeping},
};

asio::awaitable<void> park(Parked& p, asio::awaitable<void> (*wait)(Parked&), std::atomic<bool>& went_on) {
  co_await wait(p);
  went_on = true;  // a cancelled wait must not get here
}

// Shutdown's first round (total cancellation) ends a task parked in a race:
// the wait throws operation_aborted, the task does not go on to its next step,
// and it ends as cancelled within the grace.
TEST(AwaitableOperators, ShutdownsFirstRoundEndsATaskParkedInARace) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink log;
    Parked p;
    std::atomic<bool> went_on{false};
    TaskHandle task;
    {
      Runtime rt(log, {.num_workers = 1, .num_blocking = 1});
      task = rt.spawn("parked", park(p, c.wait, went_on));
      ASSERT_TRUE(omvi::testing::eventually([&] { return c.parked(p); }));
      EXPECT_TRUE(rt.shutdown(30s)) << "the first round did not end the task";
    }
    ASSERT_TRUE(task.done());
    auto end = task.join_for(1s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, TaskEnd::How::cancelled) << end->message;
    EXPECT_FALSE(went_on);
    EXPECT_FALSE(log.contains("terminally")) << log.text();
    // The losing waits are gone: nothing is left parked on the clock or the channel.
    EXPECT_EQ(p.clock.waiters(), 0u);
    EXPECT_EQ(p.channel_rx.waiting_receivers(), 0u);
  }
}

// A race that is not cancelled keeps Asio's results: the winner's value, the
// loser cancelled and gone.
TEST(AwaitableOperators, AnUncancelledRaceReturnsTheWinner) {
  CapturingLogSink log;
  Runtime rt(log, {.num_workers = 1, .num_blocking = 1});
  Parked p;
  auto got = testing::run_on(rt.make_strand(), [](Parked& p) -> asio::awaitable<std::size_t> {
    EXPECT_TRUE(p.channel_tx.try_send(7));
    auto r = co_await (p.channel_rx.recv() || sleep_for(p.clock, 24h));
    if (r.index() != 0) co_return r.index();
    EXPECT_EQ(*std::get<0>(r), 7);
    co_return 0;
  }(p));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(p.clock.waiters(), 0u);
  EXPECT_TRUE(rt.shutdown(5s));
}

}  // namespace
}  // namespace omvi::core
