// A mutex for coroutines that may be held across co_await: waiting for it
// suspends the coroutine instead of blocking the thread. Holds its data, so the
// data is reachable only through a guard. Ownership passes to waiters in arrival
// order.
//
//   AsyncMutex<AppData> state;
//   auto guard = co_await state.lock();      // AsyncMutexGuard<AppData>
//   guard->running = co_await start_run();   // still held
//
// The guard may be dropped on any thread.
#pragma once

#include "core/channel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace omvi::core {

namespace detail {

struct AsyncMutexState {
  // The granted wait carries an owner token that unlocks when dropped, so a grant
  // whose waiter has gone away (shutdown, a lost `||` race) still unlocks.
  struct Owner {
    std::shared_ptr<AsyncMutexState> state;
    Owner(std::shared_ptr<AsyncMutexState> s) : state(std::move(s)) {}
    Owner(Owner&& o) noexcept : state(std::move(o.state)) {}
    Owner& operator=(Owner&& o) noexcept {
      release();
      state = std::move(o.state);
      return *this;
    }
    ~Owner() { release(); }
    void release() {
      if (auto s = std::move(state)) s->unlock();
    }
  };
  using LockQueue = WaitQueue<Result<Owner, ChannelError>>;

  void unlock() {
    LockQueue::WaitPtr next;
    {
      std::lock_guard lock(mutex);
      // `self` is set by the owner (it holds a reference); hand over or free.
      if (lock_waits.empty()) {
        locked = false;
        return;
      }
      next = lock_waits.pop();
    }
    // After the lock: a grant that finds its waiter's context gone is dropped
    // here, and dropping it unlocks again.
    LockQueue::complete(std::move(next), Owner(self.lock()));
  }

  std::mutex mutex;
  bool locked = false;
  std::weak_ptr<AsyncMutexState> self;
  LockQueue lock_waits;
};

}  // namespace detail

template <typename T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;

  T& operator*() const { return *data_; }
  T* operator->() const { return data_; }

  // Releases the mutex early. Any thread.
  void unlock() { owner_.release(); }
  bool owns_lock() const { return owner_.state != nullptr; }

 private:
  template <typename U>
  friend class AsyncMutex;
  AsyncMutexGuard(detail::AsyncMutexState::Owner owner, T* data) : owner_(std::move(owner)), data_(data) {}

  detail::AsyncMutexState::Owner owner_;
  T* data_;
};

template <typename T = std::monostate>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args)
      : s_(std::make_shared<detail::AsyncMutexState>()), data_(std::forward<Args>(args)...) {
    s_->self = s_;
  }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Locks without waiting; nullopt when held. Any thread.
  std::optional<AsyncMutexGuard<T>> try_lock() {
    std::lock_guard lock(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return AsyncMutexGuard<T>(Owner(s_), &data_);
  }

  // Coroutines waiting for the mutex now (diagnostics, tests). Any thread.
  std::size_t num_waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->lock_waits.size();
  }

  // Waits for the mutex. Completion signature void(Result<AsyncMutexGuard<T>,
  // ChannelError>); the error is `cancelled` (stop token or Asio cancellation).
  // Any thread; completes on the handler's executor.
  template <typename Token = const boost::asio::use_awaitable_t<>&>
  auto async_lock(std::stop_token stop, Token&& token = {}) {
    using R = Result<AsyncMutexGuard<T>, ChannelError>;
    return boost::asio::async_initiate<Token, void(R)>(
        [](auto handler, std::shared_ptr<detail::AsyncMutexState> s, T* data, std::stop_token st) {
          // The queue completes with an owner token; wrap it into a guard, keeping
          // the handler's executor and cancellation slot.
          auto ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto wrap = [h = std::move(handler), data](Result<Owner, ChannelError> r) mutable {
            if (!r) return std::move(h)(R(unexpected(r.error())));
            std::move(h)(R(AsyncMutexGuard<T>(std::move(*r), data)));
          };
          detail::AsyncMutexState::LockQueue::start(
              s, &detail::AsyncMutexState::lock_waits,
              boost::asio::bind_executor(ex, boost::asio::bind_cancellation_slot(slot, std::move(wrap))),
              std::monostate{}, std::move(st),
              [](detail::AsyncMutexState& m, std::monostate&) -> std::optional<Result<Owner, ChannelError>> {
                if (m.locked) return std::nullopt;
                m.locked = true;
                return Result<Owner, ChannelError>(Owner(m.self.lock()));
              },
              [](std::monostate&&) -> Result<Owner, ChannelError> { return unexpected(ChannelError::cancelled); });
        },
        token, s_, &data_, std::move(stop));
  }

  // Coroutine form: the guard, or a boost::system::system_error (operation_aborted)
  // when cancelled. Runtime thread.
  boost::asio::awaitable<AsyncMutexGuard<T>> lock(std::stop_token stop = {}) {
    if (auto g = try_lock()) co_return std::move(*g);
    auto r = co_await async_lock(std::move(stop), boost::asio::use_awaitable);
    if (!r) throw boost::system::system_error(boost::asio::error::operation_aborted, "async mutex lock");
    co_return std::move(*r);
  }

 private:
  using Owner = detail::AsyncMutexState::Owner;
  std::shared_ptr<detail::AsyncMutexState> s_;
  T data_;
};

}  // namespace omvi::core
