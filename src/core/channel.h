// Channels between tasks and threads: a bounded channel with back-pressure and an
// unbounded one, both multi-producer, single-consumer.
//
//   auto [tx, rx] = make_bounded_channel<Frame>(500);
//   tx.try_send(frame);                       // audio thread: never waits
//   tx.send_for(frame, 20ms);                 // plain thread: waits for room, bounded
//   co_await tx.send(frame);                  // coroutine: waits for room
//   while (auto f = co_await rx.recv()) ...   // coroutine: ends when closed
//
// Closing: close() on either side, dropping the Receiver, or dropping the last
// Sender. After a close every send fails with `closed`; the receiver still gets
// what is buffered, then `closed`. Sends waiting for room when the channel closes
// fail and hand their value back. A channel is FIFO; waiting senders are served
// in arrival order.
//
// Asynchronous operations complete on their handler's executor and can be cancelled
// by a std::stop_token and by Asio cancellation (a cancelled task, `||`); a
// cancelled receive takes nothing, a cancelled send delivers nothing and hands its
// value back.
#pragma once

#include "core/detail/async_wait.h"
#include "core/fifo_ring.h"
#include "core/result.h"
#include "core/wakeup.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace omvi::core {

enum class ChannelError {
  closed,     // the channel is closed (and, for a receive, drained)
  full,       // try_send: no room
  empty,      // try_recv: nothing there
  timeout,    // a blocking wait ran out of time
  cancelled,  // the stop token or Asio cancellation ended the wait
};

const char* to_string(ChannelError e);

// A failed send hands the value back.
template <typename T>
struct SendError {
  ChannelError error;
  T value;
};

template <typename T>
using SendResult = Result<void, SendError<T>>;
template <typename T>
using RecvResult = Result<T, ChannelError>;

namespace detail {

template <typename T>
struct ChannelState {
  using RecvQueue = WaitQueue<RecvResult<T>>;
  using SendQueue = WaitQueue<SendResult<T>, std::optional<T>>;
  using CloseQueue = WaitQueue<bool>;

  ChannelState(std::size_t cap, bool bounded)
      : capacity(bounded ? cap : std::numeric_limits<std::size_t>::max()),
        buffer(bounded ? cap : 16) {}

  bool full() const { return buffer.size() >= capacity; }

  // Caller holds the lock. Moves a waiting sender's value into the buffer.
  void admit_waiting_sender() {
    while (!send_waits.empty() && !full()) {
      auto w = send_waits.pop();
      buffer.push(std::move(*w->payload));
      SendQueue::complete(std::move(w), SendResult<T>());
    }
  }

  // Caller holds the lock; `rings` rings the receiver's wake-up after it.
  void close_locked(DeferredRings& rings) {
    if (closed) return;
    closed = true;
    while (!recv_waits.empty()) RecvQueue::complete(recv_waits.pop(), unexpected(ChannelError::closed));
    while (!send_waits.empty()) {
      auto w = send_waits.pop();
      T v = std::move(*w->payload);
      SendQueue::complete(std::move(w), unexpected(SendError<T>{ChannelError::closed, std::move(v)}));
    }
    while (!close_waits.empty()) CloseQueue::complete(close_waits.pop(), true);
    if (sync_waiters > 0) cv.notify_all();
    ring_wakeup(rings);
  }

  void notify_sync() {
    if (sync_waiters > 0) cv.notify_all();
  }

  // Caller holds the lock: a value was buffered or the channel closed. The
  // ring comes once the lock is released (see DeferredRings).
  void ring_wakeup(DeferredRings& rings) { rings.add(wakeup.lock()); }

  std::mutex mutex;
  std::condition_variable_any cv;  // blocking waits of plain threads
  int sync_waiters = 0;
  const std::size_t capacity;
  FifoRing<T> buffer;  // bounded: allocated once; unbounded: grows by doubling
  bool closed = false;
  std::size_t num_senders = 1;
  RecvQueue recv_waits;
  SendQueue send_waits;
  CloseQueue close_waits;
  std::weak_ptr<Wakeup> wakeup;  // the receiver's, rung on arrivals
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending side. Copyable: the channel closes when the last copy is dropped.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->num_senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender (closing the channel if it was the last). Any thread.
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);  // the state outlives the lock below
    DeferredRings rings;
    std::lock_guard lock(s->mutex);
    if (--s->num_senders == 0) s->close_locked(rings);
  }

  // Never waits for room: fails with `full` (or `closed`) and hands the value
  // back, so a producer can drop or retry. It takes the channel's lock briefly
  // (no one holds it for long) and, when a coroutine is waiting, posts its
  // completion, which allocates: call it from a processing thread, not from a
  // device callback. Any thread.
  SendResult<T> try_send(T value) {
    auto& s = *s_;
    DeferredRings rings;
    std::lock_guard lock(s.mutex);
    if (s.closed) return unexpected(SendError<T>{ChannelError::closed, std::move(value)});
    if (!s.recv_waits.empty()) {
      State::RecvQueue::complete(s.recv_waits.pop(), std::move(value));
      return {};
    }
    if (s.full()) return unexpected(SendError<T>{ChannelError::full, std::move(value)});
    s.buffer.push(std::move(value));
    s.notify_sync();
    s.ring_wakeup(rings);
    return {};
  }

  // Waits up to `timeout` (steady time) for room. Fails with `closed`, `timeout`
  // or `cancelled` (stop requested). Plain threads only: it blocks.
  SendResult<T> send_for(T value, std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
    auto& s = *s_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    DeferredRings rings;
    std::unique_lock lock(s.mutex);
    ++s.sync_waiters;
    // Waiting coroutine senders go first: the predicate waits for them too.
    s.cv.wait_until(lock, stop, deadline, [&] { return s.closed || (!s.full() && s.send_waits.empty()); });
    --s.sync_waiters;
    if (s.closed) return unexpected(SendError<T>{ChannelError::closed, std::move(value)});
    if (s.full() || !s.send_waits.empty()) {
      return unexpected(SendError<T>{stop.stop_requested() ? ChannelError::cancelled : ChannelError::timeout,
                                     std::move(value)});
    }
    if (!s.recv_waits.empty()) {
      State::RecvQueue::complete(s.recv_waits.pop(), std::move(value));
    } else {
      s.buffer.push(std::move(value));
      s.notify_sync();
      s.ring_wakeup(rings);
    }
    return {};
  }

  // Sends, waiting for room. Completion signature void(SendResult<T>). Any thread;
  // completes on the handler's executor.
  template <typename Token = const boost::asio::use_awaitable_t<>&>
  auto async_send(T value, std::stop_token stop, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(SendResult<T>)>(
        [](auto handler, std::shared_ptr<State> s, T v, std::stop_token st) {
          DeferredRings rings;  // `ready` runs under the lock, inside start
          State::SendQueue::start(
              s, &State::send_waits, std::move(handler), std::optional<T>(std::move(v)), std::move(st),
              [&rings](State& s, std::optional<T>& v) -> std::optional<SendResult<T>> {
                if (s.closed) return SendResult<T>(unexpected(SendError<T>{ChannelError::closed, std::move(*v)}));
                if (!s.recv_waits.empty()) {
                  State::RecvQueue::complete(s.recv_waits.pop(), std::move(*v));
                  return SendResult<T>();
                }
                if (s.full() || !s.send_waits.empty()) return std::nullopt;
                s.buffer.push(std::move(*v));
                s.notify_sync();
                s.ring_wakeup(rings);
                return SendResult<T>();
              },
              [](std::optional<T>&& v) -> SendResult<T> {
                return unexpected(SendError<T>{ChannelError::cancelled, std::move(*v)});
              });
        },
        token, s_, std::move(value), std::move(stop));
  }

  // Coroutine form of async_send. Runtime thread.
  boost::asio::awaitable<SendResult<T>> send(T value, std::stop_token stop = {}) {
    return async_send(std::move(value), std::move(stop), boost::asio::use_awaitable);
  }

  // Closes the channel for everyone. Any thread.
  void close() {
    DeferredRings rings;
    std::lock_guard lock(s_->mutex);
    s_->close_locked(rings);
  }

  // Values buffered now, not yet received (0 once dropped). Any thread.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->buffer.size();
  }

  // True once closed (by either side, or the receiver dropped), and for a
  // sender that holds no channel (default-constructed, reset or moved from):
  // nothing sent through it can arrive. Any thread.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->closed;
  }

  // Waits until the channel is closed (the receiver dropped or closed it):
  // a producer that only sends now and then still notices at once that no
  // one listens. Completion signature void(bool): true when closed, false
  // when `stop` or Asio cancellation ended the wait. Any thread.
  template <typename Token = const boost::asio::use_awaitable_t<>&>
  auto async_wait_closed(std::stop_token stop, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<State> s, std::stop_token st) {
          State::CloseQueue::start(
              s, &State::close_waits, std::move(handler), std::monostate{}, std::move(st),
              [](State& s, std::monostate&) -> std::optional<bool> {
                if (s.closed) return true;
                return std::nullopt;
              },
              [](std::monostate&&) { return false; });
        },
        token, s_, std::move(stop));
  }

  // Coroutine form of async_wait_closed. Runtime thread.
  boost::asio::awaitable<bool> wait_closed(std::stop_token stop = {}) {
    return async_wait_closed(std::move(stop), boost::asio::use_awaitable);
  }

  // False for a default-constructed or reset sender.
  explicit operator bool() const { return s_ != nullptr; }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::shared_ptr<State> s_;
};

// The receiving side. Move-only; dropping it closes the channel and drops what is
// buffered. One receive at a time.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops the receiver: closes the channel and drops what is buffered. Any thread.
  void reset() {
    if (!s_) return;
    FifoRing<T> dropped(1);
    {
      DeferredRings rings;
      std::lock_guard lock(s_->mutex);
      s_->close_locked(rings);
      std::swap(dropped, s_->buffer);
    }
    s_.reset();
  }

  // Never waits. Fails with `empty` or, once closed and drained, `closed`. Any thread.
  RecvResult<T> try_recv() {
    auto& s = *s_;
    std::lock_guard lock(s.mutex);
    return take_locked(s, ChannelError::empty);
  }

  // Waits up to `timeout` (steady time). Fails with `closed`, `timeout` or
  // `cancelled`. Plain threads only: it blocks.
  RecvResult<T> recv_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
    auto& s = *s_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(s.mutex);
    ++s.sync_waiters;
    s.cv.wait_until(lock, stop, deadline, [&] { return s.closed || !s.buffer.empty(); });
    --s.sync_waiters;
    return take_locked(s, stop.stop_requested() ? ChannelError::cancelled : ChannelError::timeout);
  }

  // Receives, waiting for a value. Completion signature void(RecvResult<T>). Any
  // thread; completes on the handler's executor.
  template <typename Token = const boost::asio::use_awaitable_t<>&>
  auto async_recv(std::stop_token stop, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(RecvResult<T>)>(
        [](auto handler, std::shared_ptr<State> s, std::stop_token st) {
          State::RecvQueue::start(
              s, &State::recv_waits, std::move(handler), std::monostate{}, std::move(st),
              [](State& s, std::monostate&) -> std::optional<RecvResult<T>> {
                if (s.buffer.empty() && !s.closed) return std::nullopt;
                return take_locked(s, ChannelError::empty);
              },
              [](std::monostate&&) -> RecvResult<T> { return unexpected(ChannelError::cancelled); });
        },
        token, s_, std::move(stop));
  }

  // Coroutine form of async_recv; takes a buffered value without suspending.
  // Returns `cancelled` at once when `stop` is already requested. Runtime thread;
  // the receiver must outlive the wait.
  boost::asio::awaitable<RecvResult<T>> recv(std::stop_token stop = {}) {
    if (stop.stop_requested()) co_return unexpected(ChannelError::cancelled);
    if (auto r = try_recv(); r || r.error() != ChannelError::empty) co_return r;
    co_return co_await async_recv(std::move(stop), boost::asio::use_awaitable);
  }

  // Closes the channel; buffered values can still be received. Any thread.
  void close() {
    DeferredRings rings;
    std::lock_guard lock(s_->mutex);
    s_->close_locked(rings);
  }

  // From now on rings `wakeup` whenever a value is buffered or the channel
  // closes (at once when one is buffered or it is closed already), for a
  // receiver that looks with try_recv and waits on the wake-up alone (see
  // wakeup.h). Replaces an earlier one; null: none. The channel holds it
  // weakly: dropping the wake-up ends the registration. Any thread.
  void set_wakeup(const std::shared_ptr<Wakeup>& wakeup) {
    if (!s_) return;
    DeferredRings rings;
    std::lock_guard lock(s_->mutex);
    s_->wakeup = wakeup;
    if (!s_->buffer.empty() || s_->closed) s_->ring_wakeup(rings);
  }

  // Values buffered now (0 once dropped or moved from). Any thread.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->buffer.size();
  }

  // Coroutines waiting now for room to send, and for a value to receive (0
  // once dropped or moved from). For tests, which act once a wait is pending,
  // and diagnostics. Any thread.
  std::size_t waiting_senders() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->send_waits.size();
  }
  std::size_t waiting_receivers() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->recv_waits.size();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Caller holds the lock.
  static RecvResult<T> take_locked(State& s, ChannelError if_empty) {
    if (s.buffer.empty()) return unexpected(s.closed ? ChannelError::closed : if_empty);
    RecvResult<T> r(s.buffer.pop());
    s.admit_waiting_sender();
    s.notify_sync();
    return r;
  }

  std::shared_ptr<State> s_;
};

// A channel holding at most `capacity` (>= 1) values; senders wait or fail when full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto s = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1), true);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a limit: sends never wait and fail only when closed.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0, false);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace omvi::core
