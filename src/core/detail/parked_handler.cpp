#include "core/detail/parked_handler.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <mutex>

namespace omvi::core::detail {

// The handlers parked on one execution context. Shared with them, since a
// parked handler may outlive its context.
struct ParkedList {
  // At the context's shutdown: no handler is listed or posted after this; the
  // ones still parked are destroyed while the context exists.
  void shut_down() {
    std::vector<std::unique_ptr<ReleasedHandler>> released;
    {
      std::unique_lock lock(mutex);
      closed = true;
      for (ParkedBase* p = head; p;) {
        ParkedBase* next = p->next_;
        p->listed_ = false;
        p->prev_ = p->next_ = nullptr;
        released.push_back(p->release());
        p = next;
      }
      head = nullptr;
      // A post begun on another thread still uses the context.
      idle.wait(lock, [&] { return posting == 0; });
    }
    // Outside the lock: destroying a coroutine's frames may end other waits.
    released.clear();
  }

  void add(ParkedBase* p) {
    std::lock_guard lock(mutex);
    if (closed) return;
    p->next_ = head;
    if (head) head->prev_ = p;
    head = p;
    p->listed_ = true;
  }

  // Caller holds the lock.
  void remove(ParkedBase* p) {
    if (!p->listed_) return;
    if (p->prev_) p->prev_->next_ = p->next_;
    else head = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
    p->listed_ = false;
  }

  std::mutex mutex;
  std::condition_variable idle;
  ParkedBase* head = nullptr;
  int posting = 0;
  bool closed = false;
};

namespace {

// Gives each execution context its list and shuts the list down with it. The
// newest services shut down first: a list made after the context's strands
// ends its handlers before the strands drop what is queued on them; either
// order is safe.
class ParkedListService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedListService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), list(std::make_shared<ParkedList>()) {}

  const std::shared_ptr<ParkedList> list;

 private:
  void shutdown() override { list->shut_down(); }
};

asio::execution_context::id ParkedListService::id;

}  // namespace

ParkedBase::ParkedBase(const asio::any_io_executor& ex)
    : list_(asio::use_service<ParkedListService>(asio::query(ex, asio::execution::context)).list) {}

ParkedBase::~ParkedBase() = default;

void ParkedBase::enlist() { list_->add(this); }

ParkedBase::PostScope::PostScope(ParkedBase& p) : p_(p), begun_(false) {
  std::lock_guard lock(p_.list_->mutex);
  if (!p_.listed_) return;
  p_.list_->remove(&p_);
  ++p_.list_->posting;
  begun_ = true;
}

ParkedBase::PostScope::~PostScope() {
  if (!begun_) return;
  std::lock_guard lock(p_.list_->mutex);
  if (--p_.list_->posting == 0) p_.list_->idle.notify_all();
}

void ParkedBase::unlist() {
  std::lock_guard lock(list_->mutex);
  list_->remove(this);
}

}  // namespace omvi::core::detail
