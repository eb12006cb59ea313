/*
 * Checks that an AsyncMutex admits one coroutine at a time even when the holder suspends, and that
 * waiters are served in arrival order with a cancelled one passed over. The coroutines run as
 * tasks on a four-worker runtime. The test thread joins them with a time limit, then takes the
 * lock itself to read the guarded result.
 */
#include "core/async_mutex.h"

#include "core/async_sleep.h"
#include "core/async_test_support.h"
#include "core/runtime.h"
#include "tests/support/capturing_log_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <thread>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;

class AsyncMutexTest : public ::testing::Test {
 protected:
  omvi::testing::CapturingLogSink log_;
  // Declared after `log_`, so it is destroyed first, while the sink it was given still exists.
  Runtime rt_{log_, {.num_workers = 4, .num_blocking = 1, .name = "omvi-test"}};
};

struct Shared {
  int value = 0;
  int inside = 0;
};

TEST_F(AsyncMutexTest, ExcludesAcrossAwaits) {
  AsyncMutex<Shared> m;
  constexpr int tasks = 8, rounds = 50;
  std::vector<TaskHandle> handles;
  for (int t = 0; t < tasks; ++t) {
    // The mutex is a parameter, not a capture: parameters live in the coroutine frame, while the
    // closure is gone after this statement.
    handles.push_back(rt_.spawn("locker", [](AsyncMutex<Shared>& m) -> asio::awaitable<void> {
      for (int i = 0; i < rounds; ++i) {
        auto g = co_await m.lock();
        EXPECT_EQ(++g->inside, 1);
        // Read before the suspension and written back after it: if two holders overlapped, both
        // could read 5 and write 6, and the total would fall short of 8 * 50 = 400.
        const int v = g->value;
        // Suspend while holding the lock: others run meanwhile and must wait.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await sleep_for(steady_clock(), 50us);
        g->value = v + 1;
        --g->inside;
      }
    }(m)));
  }
  for (auto& h : handles) {
    auto end = h.join_for(30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, TaskEnd::How::returned) << end->message;
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->value, tasks * rounds);
}

TEST_F(AsyncMutexTest, WaitersGetTheLockInArrivalOrderAndCancelledOnesSkip) {
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());

  std::stop_source cancel_second;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 3; ++i) {
    // Only waiter 1 can be stopped; a default token never is.
    std::stop_token st = i == 1 ? cancel_second.get_token() : std::stop_token();
    handles.push_back(rt_.spawn("waiter", [](AsyncMutex<std::vector<int>>& m, int i, std::stop_token st) -> asio::awaitable<void> {
      auto r = co_await m.async_lock(st);
      if (!r) {
        EXPECT_EQ(i, 1);
        EXPECT_EQ(r.error(), ChannelError::cancelled);
        co_return;
      }
      (*r)->push_back(i);
    }(m, i, st)));
    while (m.num_waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();  // queue in order
  }
  cancel_second.request_stop();
  // Joined before the unlock, so waiter 1 has ended by the time the lock is handed on.
  ASSERT_TRUE(handles[1].join_for(10s));
  held->unlock();  // released on this plain thread: hands over to the first waiter
  for (auto& h : handles) ASSERT_TRUE(h.join_for(10s));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace omvi::core
