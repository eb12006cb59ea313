// Pending asynchronous waits of the core's async primitives (channels, one-shot
// signals, watch cells, the async mutex, sleeps). Internal to src/core.
// A wait's handler is parked with its executor's context (parked_handler.h): a
// wait still pending when that context is destroyed goes with it.
//
// A wait completes exactly once, always through its handler's associated executor
// (never inline in the call that started it), with a result value R: errors such as
// "closed" or "cancelled" are part of R, so nothing throws. A wait is cancelled by
// a std::stop_token passed to the operation or by the Asio cancellation slot bound
// to its handler (a cancelled co_spawn, `||` of awaitable operators); a cancelled
// wait leaves the primitive as if it had never started.
#pragma once

#include "core/detail/parked_handler.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/system_executor.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace omvi::core::detail {

namespace asio = boost::asio;

// R: what a wait completes with. P: what the primitive keeps with the wait (the
// value of a pending send, the version a watch receiver has seen).
template <typename R, typename P = std::monostate>
class WaitQueue {
 public:
  struct Wait;
  using WaitPtr = std::shared_ptr<Wait>;
  using Handler = asio::any_completion_handler<void(R)>;
  // Where the handler runs: its associated executor, required never to run a
  // submitted function inline, and counting as outstanding work while the wait
  // is pending.
  using Executor = asio::any_io_executor;

  struct Wait {
    Wait(Handler h, Executor ex, P p) : parked(std::move(h), std::move(ex)), payload(std::move(p)) {}
    // The handler and its executor, counting as outstanding work.
    ParkedHandler<R> parked;
    P payload{};
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    typename std::list<WaitPtr>::iterator pos{};
    bool queued = false;
    bool done = false;
    bool cancel_requested = false;
  };

  // The executor a handler of concrete type completes on (see Executor).
  template <typename H>
  static Executor handler_executor(const H& handler) {
    return asio::prefer(asio::require(asio::get_associated_executor(handler), asio::execution::blocking.never),
                        asio::execution::outstanding_work.tracked);
  }

  bool empty() const { return waits_.empty(); }
  std::size_t size() const { return waits_.size(); }
  Wait& front() { return *waits_.front(); }

  // Caller holds the state's lock.
  WaitPtr pop() {
    WaitPtr w = std::move(waits_.front());
    waits_.pop_front();
    w->queued = false;
    w->done = true;
    return w;
  }

  // Completes the wait with `r` on its handler's executor. Safe with or without the
  // state's lock held: it only posts. When the handler's context has shut down
  // (see parked_handler.h) there is nothing left to resume and `r` is destroyed
  // here: the primitives complete outside their lock a wait whose result
  // unlocks them (the async mutex's grant).
  static void complete(WaitPtr w, R r) {
    // `w` owns the handler: the posted function keeps a copy of it.
    w->parked.post(std::move(r), [w]() mutable {
      // Outside any lock: dropping the stop callback waits for a running one.
      w->on_stop.reset();
      w.reset();
    });
  }

  // Starts a wait on `state` (which has a `mutex` member and this queue as
  // `state.*queue`). Called without the state's lock. Under the lock, `ready(state,
  // payload)` returns a result when the wait can complete at once; otherwise the
  // wait is queued until the primitive pops it. `cancelled(std::move(payload))`
  // makes the result of a cancelled wait.
  template <typename State, typename H, typename Ready, typename Cancelled>
  static void start(const std::shared_ptr<State>& state, WaitQueue State::*queue, H&& handler, P payload,
                    std::stop_token stop, Ready ready, Cancelled cancelled) {
    Executor ex = handler_executor(handler);
    start_erased(state, queue, Handler(std::forward<H>(handler)), std::move(ex), std::move(payload), std::move(stop),
                 std::move(ready), std::move(cancelled));
  }

  // The same for a handler already type-erased; `ex` from handler_executor().
  template <typename State, typename Ready, typename Cancelled>
  static void start_erased(const std::shared_ptr<State>& state, WaitQueue State::*queue, Handler handler, Executor ex,
                           P payload, std::stop_token stop, Ready ready, Cancelled cancelled) {
    auto w = std::make_shared<Wait>(std::move(handler), std::move(ex), std::move(payload));

    std::weak_ptr<State> weak_state = state;
    std::weak_ptr<Wait> weak_wait = w;
    auto cancel = [weak_state, weak_wait, queue, cancelled] {
      auto s = weak_state.lock();
      auto wait = weak_wait.lock();
      if (!s || !wait) return;
      std::unique_lock lock(s->mutex);
      if (wait->done) return;
      if (!wait->queued) {  // still starting on another thread: it checks this flag
        wait->cancel_requested = true;
        return;
      }
      ((*s).*queue).erase(wait);
      R r = cancelled(std::move(wait->payload));
      lock.unlock();
      complete(std::move(wait), std::move(r));
    };
    auto slot = w->parked.cancellation_slot();
    if (slot.is_connected()) {
      slot.template emplace<SlotHandler<decltype(cancel)>>(cancel);
    }
    if (stop.stop_possible()) w->on_stop.emplace(stop, std::function<void()>(cancel));

    std::unique_lock lock(state->mutex);
    if (w->cancel_requested || stop.stop_requested()) {
      w->done = true;
      R r = cancelled(std::move(w->payload));
      lock.unlock();
      complete(std::move(w), std::move(r));
      return;
    }
    if (std::optional<R> r = ready(*state, w->payload)) {
      w->done = true;
      lock.unlock();
      complete(std::move(w), std::move(*r));
      return;
    }
    ((*state).*queue).push(std::move(w));
  }

 private:
  template <typename F>
  struct SlotHandler {
    explicit SlotHandler(F f) : fn(std::move(f)) {}
    void operator()(asio::cancellation_type_t) { fn(); }
    F fn;
  };

  void push(WaitPtr w) {
    w->queued = true;
    waits_.push_back(w);
    w->pos = std::prev(waits_.end());
  }

  void erase(const WaitPtr& w) {
    waits_.erase(w->pos);
    w->queued = false;
    w->done = true;
  }

  std::list<WaitPtr> waits_;
};

}  // namespace omvi::core::detail
