#include "core/async_sleep.h"

#include "core/detail/async_wait.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace omvi::core::detail {

namespace {

struct SleepState {
  using Queue = WaitQueue<bool>;

  // Any thread, without the lock.
  void fire() {
    std::lock_guard lock(mutex);
    fired = true;
    while (!waits.empty()) Queue::complete(waits.pop(), true);
    moved.reset();
  }

  std::mutex mutex;
  Queue waits;
  bool fired = false;
  // Real-paced clocks: a timer on its own strand, so that cancelling it from any
  // thread is safe.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::optional<boost::asio::steady_timer> timer;
  // Hand-moved clocks: the move listener. It keeps the state alive until the
  // sleep ends (a running listener call holds its own reference).
  std::shared_ptr<void> moved;
};

}  // namespace

void start_sleep(boost::asio::any_io_executor ex, Clock& clock, Clock::time_point deadline, std::stop_token stop,
                 boost::asio::any_completion_handler<void(bool)> handler, boost::asio::any_io_executor handler_ex) {
  auto s = std::make_shared<SleepState>();
  std::weak_ptr<SleepState> weak = s;
  if (auto real = clock.steady_deadline(deadline)) {
    s->strand.emplace(boost::asio::make_strand(ex));
    s->timer.emplace(*s->strand, *real);
    // The timer's handler keeps the state alive until the timer is done.
    s->timer->async_wait([s](boost::system::error_code ec) {
      if (!ec) s->fire();
    });
  } else {
    Clock* c = &clock;
    // The listener may run on another thread as soon as it is registered, and
    // fire() reads `moved`: stored under the lock, and only while the sleep is
    // pending (a stored listener keeps the state alive).
    std::shared_ptr<void> listener = clock.on_moved(deadline, [s, c, deadline] {
      if (c->now() >= deadline) s->fire();
    });
    {
      std::lock_guard lock(s->mutex);
      if (clock.now() >= deadline) s->fired = true;
      if (!s->fired) s->moved = std::move(listener);
    }
    listener.reset();  // outside the lock: a clock may take its own lock to end it
  }
  SleepState::Queue::start_erased(
      s, &SleepState::waits, std::move(handler), std::move(handler_ex), std::monostate{}, std::move(stop),
      [](SleepState& st, std::monostate&) -> std::optional<bool> {
        if (st.fired) return true;
        return std::nullopt;
      },
      [weak](std::monostate&&) {
        // Caller holds the lock: only post the timer's cancellation.
        if (auto st = weak.lock()) {
          if (st->timer) boost::asio::post(*st->strand, [st] { st->timer->cancel(); });
          st->moved.reset();
        }
        return false;
      });
}

}  // namespace omvi::core::detail
