/*
 * Checks what receivers of a watch cell observe as its sender replaces the value, modifies it in
 * place or closes it. Each receiver compares the cell's version with the last one it saw, which is
 * why sends can merge into one change and why a change still comes through after closing. Waits
 * run on a Runtime, block the test thread, or park on a private io_context while another thread
 * acts.
 */
#include "core/watch.h"

#include "core/async_test_support.h"
#include "core/runtime.h"
#include "tests/support/capturing_log_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;
using testing::start_until_waiting;

class WatchTest : public ::testing::Test {
 protected:
  // Outlives the runtime, since members are destroyed in reverse order.
  omvi::testing::CapturingLogSink log_;
  Runtime rt_{log_, {.num_workers = 2, .num_blocking = 1, .name = "omvi-test"}};
};

TEST_F(WatchTest, ChangedYieldsLatestValueAndSkipsIntermediates) {
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  // Three sends took the version from 1 to 4; one call returns the latest value and records 4 as
  // seen.
  EXPECT_EQ(*run_on(rt_.executor(), rx.changed()), 3);
  EXPECT_FALSE(rx.has_changed());

  // A second receiver keeps its own place.
  auto other = tx.subscribe();
  // `other` subscribed at version 4, so only this send, version 5, is new to it.
  tx.send(4);
  EXPECT_EQ(*other.changed_for(1s), 4);
  EXPECT_EQ(other.changed_for(10ms).error(), ChannelError::timeout);
  EXPECT_EQ(rx.get(), 4);
}

TEST_F(WatchTest, WaiterWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_watch<std::string>("idle");
  asio::io_context ctx;
  auto got = start_until_waiting(ctx, rx.changed());
  ASSERT_FALSE(*got) << "the wait is pending";
  std::thread([&tx] { tx.send("live"); }).join();
  // The send only completed the wait; its coroutine resumes when this context runs.
  ctx.run_for(20s);
  ASSERT_TRUE(*got) << "the send did not wake the waiter";
  EXPECT_EQ(***got, "live");
}

TEST_F(WatchTest, ReaderAlwaysEndsOnTheLatestValue) {
  // A fast writer and a slow reader: the reader may skip values but never sees
  // them out of order and always ends on the last one.
  auto [tx, rx] = make_watch<int>(0);
  constexpr int last = 20000;
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= last; ++i) tx.send(i);
  });  // dropping tx at the end closes the cell
  auto seen = run_on(rt_.executor(), [](WatchReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    for (;;) {
      auto r = co_await rx.changed();
      if (!r) {
        EXPECT_EQ(r.error(), ChannelError::closed);
        break;
      }
      v.push_back(*r);
    }
    co_return v;
  }(rx));
  writer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), last);
  // Strictly increasing, so a value delivered twice would fail too.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
}

TEST_F(WatchTest, ClosedAfterLastChangeIsSeen) {
  auto [tx, rx] = make_watch<int>(0);
  tx.modify([](int&) { return false; });  // no change, no wake
  EXPECT_FALSE(rx.has_changed());
  tx.modify([](int& v) {
    v = 8;
    return true;
  });
  tx.reset();
  EXPECT_TRUE(rx.is_closed());
  // A version not yet seen is checked before the closed flag, so 8 arrives first and `closed`
  // follows.
  EXPECT_EQ(*rx.changed_for(1s), 8);
  EXPECT_EQ(rx.changed_for(1s).error(), ChannelError::closed);
  EXPECT_EQ(run_on(rt_.executor(), rx.changed()).error(), ChannelError::closed);
}

TEST_F(WatchTest, StopTokenCancelsPendingChange) {
  auto [tx, rx] = make_watch<int>(0);
  std::stop_source stop;
  asio::io_context ctx;
  auto got = start_until_waiting(ctx, rx.changed(stop.get_token()));
  ASSERT_FALSE(*got) << "the wait is pending";
  std::thread([&] { stop.request_stop(); }).join();
  ctx.run_for(20s);
  ASSERT_TRUE(*got) << "the stop did not end the wait";
  EXPECT_EQ(got->value().error(), ChannelError::cancelled);
  // A cancelled wait leaves the seen version untouched, so the receiver still picks up this
  // change.
  tx.send(1);
  EXPECT_EQ(*run_on(rt_.executor(), rx.changed()), 1);
}

}  // namespace
}  // namespace omvi::core
