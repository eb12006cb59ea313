#include "core/runtime.h"

#include "core/async_sleep.h"
#include "core/async_test_support.h"
#include "core/channel.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_state.h"

#include <gtest/gtest.h>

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
