#include "core/wakeup.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace omvi::core {

namespace asio = boost::asio;

namespace {

// Ends a parked wait with operation_aborted when the owner is cancelled.
struct CancelParked {
  // A constructor, not aggregate initialisation: the slot builds the handler
  // with parentheses, which clang before 16 does not accept for aggregates.
  CancelParked(std::weak_ptr<Wakeup> w, void (*c)(Wakeup&)) : wakeup(std::move(w)), cancel(c) {}
  std::weak_ptr<Wakeup> wakeup;
  void (*cancel)(Wakeup&);
  void operator()(asio::cancellation_type_t) const {
    if (auto w = wakeup.lock()) cancel(*w);
  }
};

}  // namespace

struct WakeupAccess {
  static void cancel(Wakeup& w) {
    std::lock_guard lock(w.mutex_);
    if (w.parked_) w.complete_locked(asio::error::operation_aborted);
  }

  struct Initiation {
    Wakeup* self;
    template <typename H>
    void operator()(H&& handler) const {
      // The handler's own executor, taken before its type is erased (so
      // that completing it does not wrap the executor once more), counting
      // as outstanding work while the wait is parked.
      asio::any_io_executor ex =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      self->park(Wakeup::Handler(std::forward<H>(handler)), std::move(ex));
    }
  };
};

Wakeup::~Wakeup() = default;

void Wakeup::ring() {
  std::unique_lock lock(mutex_);
  if (!parked_) {
    rung_ = true;
    return;
  }
  complete_locked({});
}

bool Wakeup::waiting() const {
  std::lock_guard lock(mutex_);
  return parked_.has_value();
}

void Wakeup::reset() {
  std::lock_guard lock(mutex_);
  rung_ = false;
}

asio::awaitable<void> Wakeup::wait_until(Clock& clock, Clock::time_point deadline) {
  if (clock.now() >= deadline) co_return;
  auto ex = co_await asio::this_coro::executor;
  set_alarm(ex, clock, deadline);
  // Built outside the co_await (GCC 12 may destroy temporaries built inside
  // one twice).
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      WakeupAccess::Initiation{this}, asio::use_awaitable);
  co_await std::move(op);
}

void Wakeup::set_alarm(const asio::any_io_executor& ex, Clock& clock, Clock::time_point deadline) {
  if (alarm_clock_ == &clock && alarm_at_ == deadline) return;
  alarm_clock_ = &clock;
  alarm_at_ = deadline;
  moved_.reset();
  if (timer_) timer_->cancel();
  if (deadline == Clock::time_point::max()) return;
  std::weak_ptr<Wakeup> weak = weak_from_this();
  if (auto real = clock.steady_deadline(deadline)) {
    if (!timer_) timer_.emplace(ex);
    timer_->expires_at(*real);
    timer_->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;  // moved or dropped
      if (auto w = weak.lock()) w->ring();
    });
    return;
  }
  Clock* c = &clock;
  moved_ = clock.on_moved(deadline, [weak, c, deadline] {
    if (c->now() < deadline) return;
    if (auto w = weak.lock()) w->ring();
  });
  if (clock.now() >= deadline) ring();  // moved before the listener was in place
}

void Wakeup::park(Handler handler, asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  parked_.emplace(std::move(handler), std::move(ex));
  // The erased handler's slot: erasing put a slot of its own in front.
  auto slot = parked_->cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelParked>(weak_from_this(), &WakeupAccess::cancel);
  if (rung_) {
    rung_ = false;
    complete_locked({});
  }
}

void Wakeup::complete_locked(boost::system::error_code ec) {
  // Only posts (the owner, resumed at once on another thread, takes the lock
  // first thing: a moment's wait). A handler whose context has gone is
  // dropped.
  parked_->post(ec, [] {});
  parked_.reset();
}

}  // namespace omvi::core
