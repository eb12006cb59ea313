// One-shot signals: a single value from one side to the other, such as the answer
// to a request or "the task has stopped".
//
//   auto [done_tx, done_rx] = make_oneshot<Status>();
//   done_tx.send(status);                        // any thread, once
//   auto s = co_await done_rx.recv(stop);        // or done_rx.recv_for(1s) on a thread
//
// Dropping the sender without sending makes the receiver's wait end with `closed`.
#pragma once

#include "core/channel.h"

namespace omvi::core {

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  // Sends the value; returns false when it was sent before or nobody can receive
  // it any more. Never waits. Any thread.
  bool send(T value) {
    if (!tx_) return false;
    const bool ok = tx_.try_send(std::move(value)).has_value();
    tx_.reset();
    return ok;
  }

  // True while send() can still deliver. Any thread.
  bool can_send() const { return tx_ && !tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  // Coroutine wait; `closed` when the sender was dropped without sending or the
  // value was taken already. Runtime thread.
  boost::asio::awaitable<RecvResult<T>> recv(std::stop_token stop = {}) { return rx_.recv(std::move(stop)); }
  // Completion signature void(RecvResult<T>). Any thread.
  template <typename Token = const boost::asio::use_awaitable_t<>&>
  auto async_recv(std::stop_token stop, Token&& token = {}) {
    return rx_.async_recv(std::move(stop), std::forward<Token>(token));
  }
  // Blocking wait. Plain threads only.
  RecvResult<T> recv_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
    return rx_.recv_for(timeout, std::move(stop));
  }
  // Any thread.
  RecvResult<T> try_recv() { return rx_.try_recv(); }
  // Rings `wakeup` when the value comes or the sender is dropped (see
  // Receiver::set_wakeup). Any thread.
  void set_wakeup(const std::shared_ptr<Wakeup>& wakeup) { rx_.set_wakeup(wakeup); }

 private:
  Receiver<T> rx_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto [tx, rx] = make_bounded_channel<T>(1);
  return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace omvi::core
