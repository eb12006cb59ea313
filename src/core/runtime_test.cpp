#include "core/runtime.h"

#include "core/async_mutex.h"
#include "core/async_sleep.h"
#include "core/async_test_support.h"
#include "core/channel.h"
#include "core/oneshot.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_state.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using omvi::testing::CapturingLogSink;
using testing::run_on;

TEST(Runtime, ReportsHowTasksEnd) {
  CapturingLogSink log;
  Runtime rt(log, {.num_workers = 2, .num_blocking = 1});
  auto ok = rt.spawn("fine", []() -> asio::awaitable<void> { co_return; }());
  auto bad = rt.spawn("faulty", []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  EXPECT_EQ(ok.join_for(10s)->how, TaskEnd::How::returned);
  auto end = bad.join_for(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, TaskEnd::How::failed);
  EXPECT_EQ(end->message, "boom");
  EXPECT_THROW(std::rethrow_exception(end->error), std::runtime_error);
  EXPECT_TRUE(log.contains("runtime: task faulty failed: boom"));

  // join() from another task.
  auto joined = run_on(rt.executor(), bad.join());
  EXPECT_EQ(joined->how, TaskEnd::How::failed);
}

TEST(Runtime, RunBlockingUsesTheBlockingPoolAndReturnsToTheWorkers) {
  CapturingLogSink log;
  Runtime rt(log, {.num_workers = 2, .num_blocking = 2});
  auto names = run_on(rt.executor(), [](Runtime& rt) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    v.push_back(current_thread_name());
    v.push_back(co_await rt.run_blocking([] { return current_thread_name(); }));
    v.push_back(current_thread_name());
    try {
      co_await rt.run_blocking([] { throw std::invalid_argument("bad file"); });
      v.push_back("no exception");
    } catch (const std::invalid_argument& e) {
      v.push_back(e.what());
    }
    co_return v;
  }(rt));
  // run_on spawns on the bare pool executor, so the coroutine starts on a worker.
  EXPECT_EQ(names[0].rfind("omvi-worker-", 0), 0u) << names[0];
  EXPECT_EQ(names[1].rfind("omvi-blocking-", 0), 0u) << names[1];
  EXPECT_EQ(names[2].rfind("omvi-worker-", 0), 0u) << names[2];
  EXPECT_EQ(names[3], "bad file");
}

TEST(Runtime, ShutdownCancelsWaitingTasksAndRefusesNewOnes) {
  CapturingLogSink log;
  Runtime rt(log, {.num_workers = 2, .num_blocking = 1});
  auto [tx, rx] = make_bounded_channel<int>(1);
  ManualClock clock;
  // Each task reports just before it waits. Cancellation is delivered on the
  // task's strand, so it cannot come between the report and the wait.
  auto [ready_tx, ready_rx] = make_unbounded_channel<int>();
  auto waiting = rt.spawn("waiting", [](Receiver<int>& rx, Sender<int> ready) -> asio::awaitable<void> {
    (void)ready.try_send(1);
    auto r = co_await rx.recv();
    EXPECT_EQ(r.error(), ChannelError::cancelled);
  }(rx, ready_tx));
  auto sleeping = rt.spawn("sleeping", [](ManualClock& c, Sender<int> ready) -> asio::awaitable<void> {
    (void)ready.try_send(2);
    EXPECT_FALSE(co_await sleep_for(c, 24h));
  }(clock, ready_tx));
  // A task that watches the runtime's stop token ends by itself.
  auto graceful = rt.spawn("graceful", [](Runtime& rt, ManualClock& c, Sender<int> ready) -> asio::awaitable<void> {
    (void)ready.try_send(3);
    while (!rt.stop_token().stop_requested()) {
      if (!co_await sleep_for(c, 1s, rt.stop_token())) break;
    }
  }(rt, clock, ready_tx));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ready_rx.recv_for(10s));
  EXPECT_TRUE(rt.shutdown(5s));
  EXPECT_TRUE(waiting.done());
  EXPECT_TRUE(sleeping.done());
  EXPECT_EQ(graceful.join_for(1s)->how, TaskEnd::How::returned);
  EXPECT_EQ(rt.num_tasks(), 0u);
  auto late = rt.spawn("late", []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(late.join_for(1s)->how, TaskEnd::How::cancelled);
}

// Shutdown's result says whether everything ended within the grace at the
// first request. Each case leaves one thing that does not, and the log names it.
TEST(Runtime, ShutdownReportsWhatDidNotEndWithinTheGrace) {
  enum class Left { task_until_terminal, outstanding_work };
  struct Case {
    Left left;
    const char* logged;
  };
  const Case cases[] = {
      // Takes the first (total) cancellation, goes on, and ends only at the
      // second (terminal) one.
      {Left::task_until_terminal, "cancelling them terminally: stubborn"},
      // Work the pool counts as outstanding: its threads wait for it until the
      // pool is stopped.
      {Left::outstanding_work, "the grace-worker-N threads still ran after the grace; stopping them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    CapturingLogSink log;
    ManualClock clock;
    auto rt = std::make_unique<Runtime>(log, RuntimeConfig{.num_workers = 1, .num_blocking = 1, .name = "grace"});
    std::optional<asio::any_io_executor> outstanding;
    TaskHandle stubborn;
    if (c.left == Left::task_until_terminal) {
      stubborn = rt->spawn("stubborn", [](ManualClock& c) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await sleep_for(c, 24h));  // the total cancellation
        co_await asio::this_coro::reset_cancellation_state();  // hears terminal only
        EXPECT_FALSE(co_await sleep_for(c, 24h));  // the terminal cancellation
      }(clock));
      ASSERT_TRUE(omvi::testing::eventually([&] { return clock.waiters() == 1; }));
    } else {
      outstanding = asio::prefer(rt->executor(), asio::execution::outstanding_work.tracked);
    }
    EXPECT_FALSE(rt->shutdown(100ms));
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    EXPECT_FALSE(log.contains("still running at shutdown")) << log.text();
    EXPECT_FALSE(rt->shutdown(100ms)) << "a later call returns the first result";
    if (stubborn) {
      EXPECT_EQ(stubborn.join_for(1s)->how, TaskEnd::How::returned);
    }
    EXPECT_EQ(omvi::testing::threads_named("grace-worker-0"), 0u);
    outstanding.reset();
    rt.reset();
  }
}

TEST(Runtime, ShutdownIsBoundedWhenAWorkerIsStuck) {
  CapturingLogSink log;
  auto rt = std::make_unique<Runtime>(log, RuntimeConfig{.num_workers = 1, .num_blocking = 1, .name = "stuck"});
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Misbehaving: blocks a worker thread instead of using run_blocking.
  rt->spawn("stuck", [](std::shared_ptr<std::atomic<bool>> started,
                        std::shared_ptr<std::atomic<bool>> release) -> asio::awaitable<void> {
    started->store(true);
    while (!*release) std::this_thread::sleep_for(1ms);
    co_return;
  }(started, release));
  ASSERT_TRUE(omvi::testing::eventually([&] { return started->load(); }));
  ASSERT_EQ(omvi::testing::threads_named("stuck-worker-0"), 1u);
  EXPECT_FALSE(rt->shutdown(100ms));
  EXPECT_TRUE(log.contains("tasks still running at shutdown: stuck"));
  EXPECT_TRUE(log.contains("did not stop"));
  release->store(true);
  // The detached worker uses the log sink until it ends: wait until it is gone.
  EXPECT_TRUE(omvi::testing::eventually([] { return omvi::testing::threads_named("stuck-worker-0") == 0; }));
}

TEST(Runtime, ShutdownFromInsideIsRefused) {
  CapturingLogSink log;
  Runtime rt(log, {.num_workers = 1, .num_blocking = 1});
  const bool from_task = run_on(rt.executor(), [](Runtime& rt) -> asio::awaitable<bool> {
    co_return rt.shutdown(100ms);
  }(rt));
  const bool from_blocking = run_on(rt.executor(), [](Runtime& rt) -> asio::awaitable<bool> {
    co_return co_await rt.run_blocking([&] { return rt.shutdown(100ms); });
  }(rt));
  EXPECT_FALSE(from_task);
  EXPECT_FALSE(from_blocking);
  EXPECT_TRUE(log.contains("shutdown called from a runtime thread"));
  EXPECT_TRUE(rt.shutdown(1s));
}

TEST(Runtime, HandleOutlivesRuntime) {
  CapturingLogSink log;
  TaskHandle h;
  {
    Runtime rt(log);
    auto [tx, rx] = make_bounded_channel<int>(1);
    h = rt.spawn("forever", [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
  }
  EXPECT_TRUE(h.done());
  h.cancel();  // harmless
}

// A wait left parked when the runtime goes: in a coroutine that nothing
// cancels (a detached one, as the program leaves a hung stop behind at quit),
// on a strand of the workers, with the runtime destroyed after its grace. Its
// frames go with the runtime, as those of a wait parked in Asio itself do, and
// whatever ends the wait later resumes nothing and touches nothing of the
// runtime (AddressSanitizer reports a use after free otherwise).
TEST(Runtime, AWaitParkedAtItsEndGoesWithItAndALateEndTouchesNothing) {
  struct Marks {
    std::atomic<bool> frame_alive{false};
    std::atomic<bool> resumed{false};
  };
  // Alive while the coroutine's frame is.
  struct FrameMark {
    explicit FrameMark(std::shared_ptr<Marks> m) : marks(std::move(m)) { marks->frame_alive = true; }
    ~FrameMark() { marks->frame_alive = false; }
    std::shared_ptr<Marks> marks;
  };
  struct Case {
    const char* name;
    // Makes the coroutine that parks; `marks` outlives it.
    std::function<asio::awaitable<void>(Runtime&, std::shared_ptr<Marks>)> park;
    std::function<bool()> parked;
    std::function<void()> end_late;
  };
  ManualClock clock;
  auto [late_tx, late_rx] = make_bounded_channel<int>(1);
  auto [full_tx, full_rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(full_tx.try_send(0));
  auto [closing_tx, closing_rx] = make_bounded_channel<int>(1);
  AsyncMutex<int> mutex;
  std::optional<AsyncMutexGuard<int>> held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<Case> cases;
  cases.push_back({"a receive that a late send ends",
                   [&](Runtime&, std::shared_ptr<Marks> m) -> asio::awaitable<void> {
                     FrameMark mark(m);
                     (void)co_await late_rx.recv();
                     m->resumed = true;
                   },
                   [&] { return late_rx.waiting_receivers() == 1; }, [&] { (void)late_tx.try_send(1); }});
  cases.push_back({"a receive that a late close ends",
                   [&](Runtime&, std::shared_ptr<Marks> m) -> asio::awaitable<void> {
                     FrameMark mark(m);
                     (void)co_await closing_rx.recv();
                     m->resumed = true;
                   },
                   [&] { return closing_rx.waiting_receivers() == 1; }, [&] { closing_tx.reset(); }});
  cases.push_back({"a send that a late receive lets in",
                   [&, tx = full_tx](Runtime&, std::shared_ptr<Marks> m) -> asio::awaitable<void> {
                     FrameMark mark(m);
                     auto sender = tx;
                     (void)co_await sender.send(1);
                     m->resumed = true;
                   },
                   [&] { return full_rx.waiting_senders() == 1; }, [&] { (void)full_rx.try_recv(); }});
  cases.push_back({"a sleep that a late move of the clock ends",
                   [&](Runtime&, std::shared_ptr<Marks> m) -> asio::awaitable<void> {
                     FrameMark mark(m);
                     (void)co_await sleep_for(clock, 1h);
                     m->resumed = true;
                   },
                   [&] { return clock.waiters() == 1; }, [&] { clock.advance(2h); }});
  cases.push_back({"a lock that a late unlock grants",
                   [&](Runtime&, std::shared_ptr<Marks> m) -> asio::awaitable<void> {
                     FrameMark mark(m);
                     auto guard = co_await mutex.lock();
                     m->resumed = true;
                   },
                   [&] { return mutex.num_waiting() == 1; }, [&] { held.reset(); }});
  // A blocking call left running (its thread is left behind, detached).
  auto [release_tx, release_rx] = make_oneshot<bool>();
  std::atomic<bool> blocking_started{false};
  cases.push_back({"a blocking call that ends late",
                   [&](Runtime& rt, std::shared_ptr<Marks> m) -> asio::awaitable<void> {
                     FrameMark mark(m);
                     co_await rt.run_blocking([&] {
                       blocking_started = true;
                       (void)release_rx.recv_for(60s);
                     });
                     m->resumed = true;
                   },
                   [&] { return blocking_started.load(); },
                   [&] {
                     release_tx.send(true);
                     // The left thread ends once the call returns.
                     ASSERT_TRUE(omvi::testing::eventually(
                         [] { return omvi::testing::threads_named("parked-blocking-0") == 0; }));
                   }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marks = std::make_shared<Marks>();
    {
      Runtime rt(null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "parked"});
      asio::co_spawn(rt.make_strand(), c.park(rt, marks), asio::detached);
      ASSERT_TRUE(omvi::testing::eventually([&] { return c.parked(); }));
      // The parked wait keeps the workers running: each stage of the shutdown
      // waits its grace out.
      rt.shutdown(20ms);
    }
    // A worker that did not see the stop within the grace is left running and
    // keeps the context until it ends; the frames go with the context. On a
    // loaded machine that can be after the runtime object.
    ASSERT_TRUE(omvi::testing::eventually([] { return omvi::testing::threads_named("parked-worker-0") == 0; }));
    EXPECT_FALSE(marks->frame_alive) << "the frames outlived the runtime's threads";
    c.end_late();
    EXPECT_FALSE(marks->resumed);
  }
  // The mutex, freed by the late unlock, still works.
  EXPECT_TRUE(mutex.try_lock());
}

// A strand on the workers is of the pool's own executor type, which an
// any_io_executor holds in place (copying it then allocates nothing), also
// when made from a strand: a new strand, not the given one. Elsewhere a
// general strand.
TEST(Runtime, StrandsOnTheWorkersAreOfThePoolsOwnExecutor) {
  using PoolStrand = asio::strand<asio::io_context::executor_type>;
  Runtime rt(null_log_sink(), {.num_workers = 1, .num_blocking = 1});
  const asio::any_io_executor on_pool = make_strand_on(rt.executor());
  ASSERT_NE(on_pool.target<PoolStrand>(), nullptr);
  const asio::any_io_executor on_strand = make_strand_on(on_pool);
  ASSERT_NE(on_strand.target<PoolStrand>(), nullptr);
  EXPECT_NE(*on_strand.target<PoolStrand>(), *on_pool.target<PoolStrand>());

  asio::thread_pool other(1);
  const asio::any_io_executor general = make_strand_on(other.get_executor());
  EXPECT_NE(general.target<asio::strand<asio::any_io_executor>>(), nullptr);
  other.join();
  rt.shutdown(5s);
}

}  // namespace
}  // namespace omvi::core
