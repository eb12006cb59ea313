#include "audio/capture/ring_reader.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace omvi::audio::capture {

AsyncRingReader::AsyncRingReader(std::shared_ptr<RingShared> shared, std::string drop_label, core::Logger log,
                                 core::Clock* clock)
    : shared_(std::move(shared)), drop_label_(std::move(drop_label)), log_(std::move(log)),
      clock_(clock ? clock : &core::steady_clock()) {}

AsyncRingReader::~AsyncRingReader() { cancel_wait(); }

AsyncRingReader& AsyncRingReader::operator=(AsyncRingReader&& other) noexcept {
  if (this != &other) {
    cancel_wait();
    shared_ = std::move(other.shared_);
    drop_label_ = std::move(other.drop_label_);
    log_ = std::move(other.log_);
    clock_ = other.clock_;
    batch_ = other.batch_;
    filled_ = other.filled_;
    index_ = other.index_;
    drop_tally_ = other.drop_tally_;
    last_drop_report_ = other.last_drop_report_;
  }
  return *this;
}

void AsyncRingReader::cancel_wait() {
  // A moved-from reader has no ring.
  if (!shared_) return;
  shared_->reader_waiting.store(false, std::memory_order_release);
  shared_->waker.unregister_waker();
}

void AsyncRingReader::account_drops() {
  const std::uint64_t n = shared_->dropped.exchange(0, std::memory_order_acq_rel);
  if (n == 0) return;
  const auto now = clock_->now();
  // One diagnostic line a second at most; the tally covers the time since the last one.
  if (!last_drop_report_ || now - *last_drop_report_ >= std::chrono::seconds(1)) {
    drop_tally_ = 0;
    last_drop_report_ = now;
    log_.warn(drop_label_ + " " + std::to_string(n));
  }
  drop_tally_ = n > std::numeric_limits<std::uint64_t>::max() - drop_tally_ ? std::numeric_limits<std::uint64_t>::max()
                                                                            : drop_tally_ + n;
}

bool AsyncRingReader::take_batch() {
  filled_ = shared_->ring.read(batch_);
  index_ = 0;
  if (filled_ == 0) return false;
  shared_->reader_waiting.store(false, std::memory_order_release);
  return true;
}

RingFill AsyncRingReader::fill(const common::Waker& waker) {
  account_drops();
  if (take_batch()) return RingFill::data;
  // Stopped: the producer may still have pushed its last samples just before.
  if (!shared_->running.load(std::memory_order_acquire)) return take_batch() ? RingFill::data : RingFill::ended;
  shared_->reader_waiting.store(true, std::memory_order_release);
  shared_->waker.register_waker(waker);
  // Pairs with the producer's fence between its ring write and its look at
  // reader_waiting: either it sees the flag, or this look sees its samples.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Look again: the producer may have pushed between the first look and the registration.
  if (take_batch()) return RingFill::data;
  if (!shared_->running.load(std::memory_order_acquire)) return take_batch() ? RingFill::data : RingFill::ended;
  return RingFill::pending;
}

}  // namespace omvi::audio::capture
