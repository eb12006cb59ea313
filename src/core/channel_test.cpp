/*
 * Exercises bounded and unbounded channels from plain threads and from coroutine tasks on a small
 * runtime, checking order, back-pressure, closing and cancellation. Where a test needs a coroutine
 * to be parked, it first polls waiting_senders() or waiting_receivers(), because a close or stop
 * that came earlier would take another path through the channel. Tasks own their Sender copies as
 * coroutine parameters, so the sender count, and with it the moment the channel closes, depends on
 * when they end. Receivers are passed by reference and have to outlive the task that waits on
 * them.
 */
#include "core/channel.h"

#include "core/async_test_support.h"
#include "core/awaitable_operators.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using omvi::testing::eventually;
using testing::run_on;

class ChannelTest : public ::testing::Test {
 protected:
  // Declared before the runtime that is given a reference to it, so it is built first and
  // destroyed last.
  omvi::testing::CapturingLogSink log_;
  Runtime rt_{log_, {.num_workers = 3, .num_blocking = 1, .name = "omvi-test"}};
};

TEST_F(ChannelTest, BoundedChannelPushesBackAndKeepsOrder) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().error, ChannelError::full);
  EXPECT_EQ(full.error().value, 3);  // handed back

  // A coroutine sender waits for room; a blocking sender times out meanwhile.
  std::atomic<bool> sent{false};
  // The lambda takes its sender as a parameter, not a capture: parameters are kept in the
  // coroutine frame, while captures would die with the temporary closure.
  auto sender = rt_.spawn("sender", [](Sender<int> tx, std::atomic<bool>& sent) -> asio::awaitable<void> {
    auto r = co_await tx.send(3);
    EXPECT_TRUE(r);
    sent = true;
  }(tx, sent));
  // The buffer holds 1 and 2 throughout these 30 ms, so the predicate stays false whether or not
  // the coroutine has queued its 3 yet.
  auto blocked = tx.send_for(4, 30ms);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().error, ChannelError::timeout);
  EXPECT_FALSE(sent);

  EXPECT_EQ(*rx.try_recv(), 1);  // makes room: the waiting sender's value moves in
  // The order holds in both cases: a parked sender's 3 was moved in behind 2 by try_recv, and a
  // task that only now reaches send finds room and pushes 3 there itself.
  ASSERT_TRUE(sender.join_for(10s));
  EXPECT_TRUE(sent);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty);
}

TEST_F(ChannelTest, BlockingSenderWaitsForRoomFromCoroutineReceiver) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  constexpr int n = 200;
  std::thread producer([tx = tx] {
    for (int i = 0; i < n; ++i) {
      // The lambda is not mutable, so its captured sender is const and send_for cannot be called
      // on it; the copy can send, and it raises the sender count for one round only.
      auto tx2 = tx;
      ASSERT_TRUE(tx2.send_for(i, 10s)) << i;
    }
  });
  // Leaves the thread's closure as the only lasting owner. With this sender still alive the count
  // would not reach zero after value 199, and the receive loop would wait forever.
  tx.reset();
  auto got = run_on(rt_.executor(), [](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto r = co_await rx.recv()) v.push_back(*r);
    co_return v;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), std::size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ChannelTest, CloseDrainsBufferAndFailsWaitingSenders) {
  // Room for one value, so "buffered" fills the channel and the next send has to wait.
  auto [tx, rx] = make_bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("buffered"));
  auto waiting = rt_.spawn("sender", [](Sender<std::string> tx) -> asio::awaitable<void> {
    auto r = co_await tx.send("waiting");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().error, ChannelError::closed);
    EXPECT_EQ(r.error().value, "waiting");
  }(tx));
  // Closing fails a send that waits for room (a send that comes after the
  // close fails too: "late" below).
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  rx.close();
  // close() empties the queue of waiting senders under the channel's lock before it returns, so
  // this needs no polling.
  EXPECT_EQ(rx.waiting_senders(), 0u);
  ASSERT_TRUE(waiting.join_for(10s));
  EXPECT_EQ(waiting.join_for(1s)->how, TaskEnd::How::returned);

  EXPECT_EQ(tx.try_send("late").error().error, ChannelError::closed);
  EXPECT_EQ(*rx.try_recv(), "buffered");
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed);
  // Returns without using up the second: a closed channel satisfies the wait's predicate at once.
  EXPECT_EQ(rx.recv_for(1s).error(), ChannelError::closed);
}

TEST_F(ChannelTest, DroppingEitherSideCloses) {
  {
    auto [tx, rx] = make_unbounded_channel<int>();
    // The sender count starts at 1 and becomes 2 here; the two resets below take it to 1, which
    // keeps the channel open, and then to 0, which closes it.
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(7));
    tx.reset();
    EXPECT_EQ(*rx.recv_for(1s), 7);
    EXPECT_EQ(rx.try_recv().error(), ChannelError::empty);  // tx2 still there
    tx2.reset();
    EXPECT_EQ(rx.recv_for(1s).error(), ChannelError::closed);
  }
  {
    auto [tx, rx] = make_bounded_channel<int>(4);
    rx.reset();
    EXPECT_EQ(tx.try_send(1).error().error, ChannelError::closed);
    EXPECT_TRUE(tx.is_closed());
  }
}

// A sender without a channel (never given one, reset, or moved from) reads
// as closed and empty; the channel itself stays open while a sender that was
// moved into still holds it.
TEST_F(ChannelTest, SenderWithoutAChannelReadsAsClosed) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  Sender<int> moved_to(std::move(tx));
  Sender<int> assigned;
  auto copy = moved_to;
  // Assignment takes its argument by value, so the move empties `copy` into that argument, which
  // is then swapped into `assigned`.
  assigned = std::move(copy);
  Sender<int> reset = moved_to;
  reset.reset();
  Sender<int> never;
  struct Case {
    const char* name;
    const Sender<int>& sender;
  };
  for (const Case& c : {Case{"moved from", tx}, Case{"moved from by assignment", copy}, Case{"reset", reset},
                        Case{"default-constructed", never}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.sender);
    EXPECT_TRUE(c.sender.is_closed());
    EXPECT_EQ(c.sender.size(), 0u);
  }
  // Two senders remain: the count was 1 in moved_to, 2 with the copy now held by assigned, 3 with
  // reset, and 2 again after its reset(). Both share one buffer, so both see the value sent
  // through tx.
  for (const Sender<int>* holder : {&moved_to, &assigned}) {
    EXPECT_FALSE(holder->is_closed());
    EXPECT_EQ(holder->size(), 1u);
  }
  Receiver<int> rx_moved_to(std::move(rx));
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(rx_moved_to.size(), 1u);
  EXPECT_FALSE(moved_to.is_closed()) << "moving the receiver does not close the channel";
  rx_moved_to.reset();
  EXPECT_TRUE(moved_to.is_closed());
}

TEST_F(ChannelTest, SenderWaitsForTheReceiverToGo) {
  auto [tx, rx] = make_unbounded_channel<int>();
  auto waiter = rt_.spawn("waiter", [](Sender<int> tx) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.wait_closed());
    EXPECT_TRUE(co_await tx.wait_closed()) << "an already closed channel completes at once";
  }(tx));
  ASSERT_TRUE(tx.try_send(1));
  // Holds whether the task is already parked or has not started, since only a close completes its
  // first wait.
  EXPECT_FALSE(waiter.done()) << "a value sent is no close";
  rx.reset();
  ASSERT_TRUE(waiter.join_for(10s));

  // A stop ends the wait without a close.
  auto [tx2, rx2] = make_unbounded_channel<int>();
  std::stop_source stop;
  auto stopped = rt_.spawn("stopped", [](Sender<int> tx, std::stop_token stop) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await tx.wait_closed(stop));
  }(tx2, stop.get_token()));
  // The stop may come before or after the wait is queued; the task expects false either way.
  stop.request_stop();
  ASSERT_TRUE(stopped.join_for(10s));
  EXPECT_FALSE(tx2.is_closed());
}

TEST_F(ChannelTest, UnboundedChannelNeverFills) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // The buffer starts with room for 16 and doubles as needed, so 10000 values take it through
  // several growths, and the second loop shows that order survives them.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(*rx.try_recv(), i);
}

TEST_F(ChannelTest, StopTokenCancelsPendingReceiveWithoutLosingValues) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::stop_source stop;
  auto task = rt_.spawn("receiver", [](Receiver<int>& rx, std::stop_token st) -> asio::awaitable<void> {
    auto r = co_await rx.recv(st);
    EXPECT_EQ(r.error(), ChannelError::cancelled);
    // The receiver stays usable: the next value arrives.
    auto next = co_await rx.recv();
    EXPECT_EQ(*next, 5);
  }(rx, stop.get_token()));
  // Pins down the parked case: a stop requested earlier would be caught by the check at the top of
  // recv() and would not touch the wait queue.
  ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
  // The stop takes the wait out of the queue before request_stop() returns,
  // so the value sent next can only reach the second receive.
  stop.request_stop();
  ASSERT_TRUE(tx.try_send(5));
  auto end = task.join_for(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, TaskEnd::How::returned);
}

TEST_F(ChannelTest, StopTokenAlreadyRequestedCancelsAtOnce) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::stop_source stop;
  stop.request_stop();
  // A value is ready, yet the stop wins, because recv() looks at the token before it tries the
  // buffer. The value must stay for the try_recv below.
  auto r = run_on(rt_.executor(), rx.recv(stop.get_token()));
  EXPECT_EQ(r.error(), ChannelError::cancelled);
  auto s = run_on(rt_.executor(), tx.send(2, stop.get_token()));
  EXPECT_EQ(s.error().error, ChannelError::cancelled);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty);
}

TEST_F(ChannelTest, TaskCancellationReachesPendingReceive) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  auto task = rt_.spawn("receiver", [](Receiver<int>& rx) -> asio::awaitable<void> {
    auto r = co_await rx.recv();
    EXPECT_EQ(r.error(), ChannelError::cancelled);
    co_await rx.recv();  // a cancelled task cannot wait again: this throws
    ADD_FAILURE() << "waited after cancellation";
  }(rx));
  ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
  // Unlike a stop token, this cancels the whole task: the pending receive ends with `cancelled`,
  // and the next wait throws out of the coroutine, which gives the task its `cancelled` end.
  task.cancel();
  auto end = task.join_for(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, TaskEnd::How::cancelled);
  // try_send serves a queued receiver before the buffer, so a wait left behind by the cancellation
  // would swallow this value and the next line would find nothing.
  ASSERT_TRUE(tx.try_send(1));  // nothing was taken by the cancelled wait
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST_F(ChannelTest, CancelledSendDeliversNothing) {
  using namespace omvi::core::awaitable_operators;
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto [wake_tx, wake_rx] = make_oneshot<int>();
  // The waiting send loses the race against the one-shot and is cancelled by `||`.
  auto task = rt_.spawn("racer", [](Sender<int> tx, OneShotReceiver<int>& wake) -> asio::awaitable<void> {
    auto v = co_await (tx.send(2) || wake.recv());
    EXPECT_EQ(v.index(), 1u);
  }(tx, wake_rx));
  // The send must be parked before the one-shot fires, or the race could end without a queued send
  // to cancel.
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  ASSERT_TRUE(wake_tx.send(9));
  auto end = task.join_for(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, TaskEnd::How::returned) << end->message;
  EXPECT_EQ(*rx.try_recv(), 1);
  // Taking 1 made room and would have admitted a sender still in the queue; finding nothing shows
  // that 2 was withdrawn.
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty);
}

TEST_F(ChannelTest, ManyProducersOneConsumer) {
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(8);
  constexpr int producers = 4, per = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < per; ++i) {
        // Odd values use the blocking send and even ones try_send. Each send finishes before the
        // next starts, so one producer's values stay in order across both.
        if (i % 2) {
          ASSERT_TRUE(tx.send_for({p, i}, 10s));
        } else {
          auto v = std::make_pair(p, i);
          for (;;) {  // an audio-style producer: retry instead of waiting
            // Passes a copy, so `v` is intact for the next try and the value handed back can be
            // ignored.
            auto r = tx.try_send(v);
            if (r) break;
            ASSERT_EQ(r.error().error, ChannelError::full);
            std::this_thread::yield();
          }
        }
      }
    });
  }
  // Two coroutine producers as well.
  for (int p = producers; p < producers + 2; ++p) {
    rt_.spawn("producer", [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < per; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }(tx, p));
  }
  // The producers now hold the only senders, so the loop below ends with `closed` once the last of
  // them finishes.
  tx.reset();
  std::vector<int> next(producers + 2, 0);
  int total = 0;
  while (auto r = rx.recv_for(20s)) {
    auto [p, i] = *r;
    // Order is promised per producer, not between them. next[p] is the index due from producer p,
    // so a lost, repeated or reordered value shows up here.
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++total;
  }
  for (auto& t : threads) t.join();
  // Six producers with 2000 values make 12000. A receive that timed out also ends the loop, and
  // this count tells that apart from a proper close.
  EXPECT_EQ(total, (producers + 2) * per);
}

}  // namespace
}  // namespace omvi::core
