// A multi-producer, single-consumer channel between tasks of the stream
// client: unbounded, or bounded with a capacity. A bounded channel never
// makes a producer wait: a send that finds it full closes it (its consumer
// cannot keep up), fails, and tells the close watchers, so that the owner
// can end the connection and account for what was not sent. The receiver awaits messages in a
// coroutine, or polls or blocks from a plain thread. Dropping every sender
// ends the stream of messages; closing or dropping the receiver makes every
// later send fail and calls the senders' close watchers.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace omvi::translation {

enum class SendStatus { sent, closed, full };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_closed = false;
  std::optional<boost::asio::any_completion_handler<void(std::optional<T>)>> waiter;
  boost::asio::any_io_executor waiter_executor;
  std::vector<std::function<void()>> close_watchers;

  template <typename Handler>
  static void complete(const boost::asio::any_io_executor& executor, Handler handler, std::optional<T> value) {
    boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

  // Called with the lock held; unlocks.
  void wake_waiter(std::unique_lock<std::mutex>& lock, std::optional<T> value) {
    auto handler = std::move(*waiter);
    waiter.reset();
    auto executor = std::move(waiter_executor);
    lock.unlock();
    complete(executor, std::move(handler), std::move(value));
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Never waits. Any thread.
  SendStatus try_send(T value) const {
    if (!state_) return SendStatus::closed;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_closed) return SendStatus::closed;
    if (state_->waiter) {
      state_->wake_waiter(lock, std::optional<T>(std::move(value)));
      return SendStatus::sent;
    }
    if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) {
      state_->receiver_closed = true;
      state_->queue.clear();
      std::vector<std::function<void()>> watchers;
      watchers.swap(state_->close_watchers);
      lock.unlock();
      for (auto& w : watchers) w();
      return SendStatus::full;
    }
    state_->queue.push_back(std::move(value));
    state_->cv.notify_one();
    return SendStatus::sent;
  }
  bool send(T value) const { return try_send(std::move(value)) == SendStatus::sent; }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Calls `watcher` once when the receiver closes (at once, on this thread,
  // when it already has). The call comes from the thread that closes it.
  void on_receiver_closed(std::function<void()> watcher) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_closed) {
        state_->close_watchers.push_back(std::move(watcher));
        return;
      }
    }
    watcher();
  }

  explicit operator bool() const { return state_ != nullptr; }
  void reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->cv.notify_all();
      if (state_->waiter && state_->queue.empty()) {
        state_->wake_waiter(lock, std::nullopt);
      }
    }
    if (lock.owns_lock()) lock.unlock();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next message, or nothing once every sender is gone and the queue is
  // empty, or the receiver was closed. One waiter at a time.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [state](auto handler) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            std::optional<T> value(std::move(state->queue.front()));
            state->queue.pop_front();
            lock.unlock();
            detail::ChannelState<T>::complete(executor, std::move(handler), std::move(value));
          } else if (state->senders == 0 || state->receiver_closed) {
            lock.unlock();
            detail::ChannelState<T>::complete(executor, std::move(handler), std::nullopt);
          } else {
            state->waiter.emplace(std::move(handler));
            state->waiter_executor = std::move(executor);
          }
        },
        boost::asio::use_awaitable);
  }

  // Polling and blocking forms for plain threads.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [this] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Later sends fail; a pending receive() completes with nothing; queued
  // messages are dropped; the senders' close watchers run on this thread.
  void close() {
    if (!state_) return;
    std::vector<std::function<void()>> watchers;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->receiver_closed) return;
      state_->receiver_closed = true;
      state_->queue.clear();
      watchers.swap(state_->close_watchers);
      if (state_->waiter) {
        state_->wake_waiter(lock, std::nullopt);
      }
    }
    for (auto& w : watchers) w();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel; `capacity` 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace omvi::translation
