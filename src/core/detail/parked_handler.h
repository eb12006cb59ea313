// A completion handler parked outside Asio: a coroutine waiting in one of the
// core's primitives (a channel, a sleep, a wake-up) or for a job of the
// blocking pool. Internal to src/core.
//
// The handler's executor counts as outstanding work and refers to its
// execution context (an io_context's threads, a strand). A wait that nothing
// ends before that context is destroyed (a runtime gone after its grace with a
// detached coroutine still waiting) must not complete into the destroyed
// context later. So every parked handler is listed with its context, as Asio's
// own pending operations are: when the context shuts down, the list destroys
// the handlers still parked (their coroutine frames with them) while the
// context still exists, and a completion that comes later finds nothing to run
// and drops its result in the completing call.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace omvi::core::detail {

namespace asio = boost::asio;

struct ParkedList;

// What a parked handler gave up when its context shut down: destroyed once the
// list's lock is released.
struct ReleasedHandler {
  virtual ~ReleasedHandler() = default;
};

// The part of a parked handler its context's list sees.
class ParkedBase {
 public:
  ParkedBase(const ParkedBase&) = delete;
  ParkedBase& operator=(const ParkedBase&) = delete;

 protected:
  // Finds the list of the context of `ex` (an io_context, a thread pool, the
  // system context: anything an any_io_executor runs on).
  explicit ParkedBase(const asio::any_io_executor& ex);
  ~ParkedBase();

  // Lists the handler, once it is whole (the end of the derived constructor).
  void enlist();
  // Takes the handler off the list to post it: false when it is gone (its
  // context shut down, or it was posted before). While a post is under way
  // (a PostScope that began it), the context does not finish shutting down.
  class PostScope {
   public:
    explicit PostScope(ParkedBase& p);
    ~PostScope();
    PostScope(const PostScope&) = delete;
    PostScope& operator=(const PostScope&) = delete;
    explicit operator bool() const { return begun_; }

   private:
    ParkedBase& p_;
    bool begun_;
  };
  // Takes it off the list without posting (the owner destroys it, at the
  // start of the derived destructor). Any thread.
  void unlist();

 private:
  friend struct ParkedList;
  // Under the list's lock, at its context's shutdown: moves the handler and
  // its executor out, to be destroyed after the lock.
  virtual std::unique_ptr<ReleasedHandler> release() = 0;

  std::shared_ptr<ParkedList> list_;
  ParkedBase* prev_ = nullptr;
  ParkedBase* next_ = nullptr;
  bool listed_ = false;
};

// A handler of signature void(R) parked until post().
template <typename R>
class ParkedHandler final : public ParkedBase {
 public:
  using Handler = asio::any_completion_handler<void(R)>;

  // `ex`: the handler's own executor, required never to run a submitted
  // function inline and counting as outstanding work.
  ParkedHandler(Handler handler, asio::any_io_executor ex)
      : ParkedBase(ex), handler_(std::move(handler)), work_(std::move(ex)) {
    enlist();
  }
  ~ParkedHandler() { unlist(); }

  // The handler's cancellation slot, to install a cancellation handler in
  // before the wait is queued (not connected when there is no handler).
  asio::cancellation_slot cancellation_slot() const {
    return handler_ ? asio::get_associated_cancellation_slot(handler_) : asio::cancellation_slot();
  }

  // Posts the handler with `r` to its executor: `before` runs there first,
  // before the handler is called (outside any lock). Returns false when the
  // handler is gone: `r` and `before` are then destroyed here, in the caller.
  // At most once. Any thread, with or without a primitive's lock held.
  template <typename Before>
  bool post(R r, Before before) {
    PostScope scope(*this);
    if (!scope) return false;
    asio::any_io_executor ex = work_;
    asio::post(ex, [h = std::move(handler_), work = std::move(work_), r = std::move(r),
                    before = std::move(before)]() mutable {
      std::move(before)();
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      // The work stays counted until the handler has run.
      auto keep = std::move(work);
      std::move(h)(std::move(r));
    });
    return true;
  }

 private:
  struct Released final : ReleasedHandler {
    Released(Handler h, asio::any_io_executor w) : work(std::move(w)), handler(std::move(h)) {}
    asio::any_io_executor work;  // destroyed after the handler
    Handler handler;
  };

  std::unique_ptr<ReleasedHandler> release() override {
    return std::make_unique<Released>(std::move(handler_), std::move(work_));
  }

  Handler handler_;
  asio::any_io_executor work_;
};

}  // namespace omvi::core::detail
