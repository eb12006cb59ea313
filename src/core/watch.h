// Watch cells: the latest value of something (a status, a setting, a level), with
// change notification. Writers replace the value; each receiver sees the latest
// value and can wait until it changes. Intermediate values may be skipped, the
// latest never is.
//
//   auto [tx, rx] = make_watch<Status>(Status::idle);
//   tx.send(Status::live);                      // any thread
//   auto s = co_await rx.changed(stop);         // latest value after a change
//
// When the sender is dropped the cell closes: a receiver still gets a change it
// has not seen, then `closed`.
#pragma once

#include "core/channel.h"

#include <cstdint>
#include <vector>

namespace omvi::core {

namespace detail {

template <typename T>
struct WatchState {
  using ChangeQueue = WaitQueue<Result<std::pair<T, std::uint64_t>, ChannelError>, std::uint64_t>;

  explicit WatchState(T v) : value(std::move(v)) {}

  // Caller holds the lock; `rings` rings the receivers' wake-ups after it.
  void wake_all(DeferredRings& rings) {
    while (!changed_waits.empty()) {
      auto w = changed_waits.pop();
      if (closed && w->payload == version) {
        ChangeQueue::complete(std::move(w), unexpected(ChannelError::closed));
      } else {
        ChangeQueue::complete(std::move(w), std::make_pair(value, version));
      }
    }
    if (sync_waiters > 0) cv.notify_all();
    for (const auto& weak : wakeups) rings.add(weak.lock());
  }

  std::mutex mutex;
  std::condition_variable_any cv;
  int sync_waiters = 0;
  T value;
  std::uint64_t version = 1;
  bool closed = false;
  ChangeQueue changed_waits;
  std::vector<std::weak_ptr<Wakeup>> wakeups;  // receivers' wake-ups, rung on changes
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// The writing side. Move-only; dropping it closes the cell.
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Replaces the value and wakes every receiver. Any thread.
  void send(T value) {
    DeferredRings rings;
    std::lock_guard lock(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    s_->wake_all(rings);
  }

  // Changes the value in place with `fn(T&)`; `fn` returns true when it changed
  // something, and only then are receivers woken. `fn` runs under the cell's lock:
  // keep it short. Any thread.
  template <typename F>
  void modify(F fn) {
    DeferredRings rings;
    std::lock_guard lock(s_->mutex);
    if (fn(s_->value)) {
      ++s_->version;
      s_->wake_all(rings);
    }
  }

  // The current value. Any thread.
  T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  // A new receiver that has seen the current value. Any thread.
  WatchReceiver<T> subscribe() const;

  // False for a default-constructed or reset sender.
  explicit operator bool() const { return s_ != nullptr; }

  // Closes the cell. Any thread.
  void reset() {
    if (!s_) return;
    {
      DeferredRings rings;
      std::lock_guard lock(s_->mutex);
      s_->closed = true;
      s_->wake_all(rings);
    }
    s_.reset();
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> s_;
};

// A reading side. Copyable: each copy keeps track of what it has seen. One wait
// at a time per receiver.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // The latest value; marks it seen. Any thread.
  T get() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }

  // The latest value without marking it seen. Any thread.
  T peek() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  // True when a value newer than the last one seen is there. Any thread.
  bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }

  // From now on rings `wakeup` on every change and when the cell closes (at
  // once when this receiver has not seen the latest value or the cell is
  // closed), for a receiver that looks with has_changed and waits on the
  // wake-up alone (see wakeup.h). Held weakly: dropping the wake-up ends
  // the registration. Any thread.
  void set_wakeup(const std::shared_ptr<Wakeup>& wakeup) {
    if (!s_) return;
    DeferredRings rings;
    std::lock_guard lock(s_->mutex);
    std::erase_if(s_->wakeups, [](const auto& w) { return w.expired(); });
    s_->wakeups.push_back(wakeup);
    if (s_->version != seen_ || s_->closed) rings.add(wakeup);
  }

  // True once the sender is gone. Any thread.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed;
  }

  // Waits until the value differs from the last one seen and returns the latest
  // (at once when that is already so). `closed` once the sender is gone and every
  // change has been seen; `cancelled` by the stop token or Asio cancellation.
  // Runtime thread; the receiver must outlive the wait.
  boost::asio::awaitable<Result<T, ChannelError>> changed(std::stop_token stop = {}) {
    auto r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                  void(Result<std::pair<T, std::uint64_t>, ChannelError>)>(
        [](auto handler, std::shared_ptr<State> s, std::uint64_t seen, std::stop_token st) {
          State::ChangeQueue::start(
              s, &State::changed_waits, std::move(handler), seen, std::move(st),
              [](State& s, std::uint64_t& seen) -> std::optional<Result<std::pair<T, std::uint64_t>, ChannelError>> {
                if (s.version != seen) return std::make_pair(s.value, s.version);
                if (s.closed) return unexpected(ChannelError::closed);
                return std::nullopt;
              },
              [](std::uint64_t&&) -> Result<std::pair<T, std::uint64_t>, ChannelError> {
                return unexpected(ChannelError::cancelled);
              });
        },
        boost::asio::use_awaitable, s_, seen_, std::move(stop));
    if (!r) co_return unexpected(r.error());
    seen_ = r->second;
    co_return std::move(r->first);
  }

  // Blocking form of changed(): `timeout` on the steady clock. Plain threads only.
  Result<T, ChannelError> changed_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
    auto& s = *s_;
    std::unique_lock lock(s.mutex);
    ++s.sync_waiters;
    s.cv.wait_until(lock, stop, std::chrono::steady_clock::now() + timeout,
                    [&] { return s.version != seen_ || s.closed; });
    --s.sync_waiters;
    if (s.version != seen_) {
      seen_ = s.version;
      return s.value;
    }
    if (s.closed) return unexpected(ChannelError::closed);
    return unexpected(stop.stop_requested() ? ChannelError::cancelled : ChannelError::timeout);
  }

 private:
  using State = detail::WatchState<T>;
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  WatchReceiver(std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  std::shared_ptr<State> s_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  return WatchReceiver<T>(s_, s_->version);
}

// A cell holding `initial`; the returned receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, s->version)};
}

}  // namespace omvi::core
