/*
 * These tests drive a sender and receiver pair through normal delivery, overflow and closing from
 * the receiving side. The receiver is awaited in a coroutine that runs on the test's own thread
 * inside `io.run()`, so the locals it writes need no lock even when another thread sends.
 */
#include "translation/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace omvi::translation {
namespace {

TEST(Channel, CoroutineReceivesInOrderThenEndWhenSendersAreGone) {
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  std::vector<int> got;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&rx = rx, &got, &ended]() -> boost::asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        ended = true;
      },
      boost::asio::detached);
  // The closure owns the sender, so it goes away when the thread finishes, and that ends the
  // receive loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  io.run();
  producer.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, FullBoundedChannelClosesAndTellsTheWatchers) {
  auto [tx, rx] = make_channel<int>(2);
  int told = 0;
  tx.on_receiver_closed([&] { ++told; });
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::sent);
  // With two values held, the third is refused and also closes the channel, so the next attempt
  // reports closed rather than full.
  EXPECT_EQ(tx.try_send(3), SendStatus::full);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(4), SendStatus::closed);
  EXPECT_FALSE(rx.try_receive()) << "what a closed channel held is dropped";
}

TEST(Channel, ClosingTheReceiverFailsSendsAndEndsAPendingReceive) {
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  // The outer optional tells whether the coroutine finished, the inner one what the receive gave.
  std::optional<std::optional<int>> result;
  boost::asio::co_spawn(
      io, [&rx = rx, &result]() -> boost::asio::awaitable<void> { result = co_await rx.receive(); },
      boost::asio::detached);
  io.run_one();  // the receive is now pending
  int told = 0;
  tx.on_receiver_closed([&] { ++told; });
  rx.close();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(tx.send(1));
  tx.on_receiver_closed([&] { ++told; });
  EXPECT_EQ(told, 2) << "a watcher added after the close runs at once";
}

}  // namespace
}  // namespace omvi::translation
