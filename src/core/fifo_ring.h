// A FIFO of values in one block of slots, reused in a circle: pushing and
// popping never allocate while the ring has room. A push onto a full ring
// doubles the block (one allocation), so a ring sized for its steady load
// allocates only when it is built.
//
//   core::FifoRing<Frame> kept(501);
//   kept.push(frame);
//   if (kept.size() > 500) kept.pop();
//   const Frame& oldest = kept[0];
//
// Not thread-safe: its owner guards it (a channel's lock, one task).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace omvi::core {

template <typename T>
class FifoRing {
 public:
  // Room for `initial` values (at least one) without allocating again.
  explicit FifoRing(std::size_t initial) : slots_(std::max<std::size_t>(initial, 1)) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return slots_.size(); }

  void push(T v) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }

  // Takes the oldest value; the ring must not be empty.
  T pop() {
    assert(count_ > 0);
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }

  // The i-th oldest value (0: the oldest); i < size().
  T& operator[](std::size_t i) {
    assert(i < count_);
    return *slots_[(head_ + i) % slots_.size()];
  }
  const T& operator[](std::size_t i) const {
    assert(i < count_);
    return *slots_[(head_ + i) % slots_.size()];
  }

  // Drops every value, keeping the block.
  void clear() {
    while (count_ > 0) (void)pop();
    head_ = 0;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace omvi::core
