// A first-in first-out queue of at most N values stored in place, so that the
// estimator's candidate and lag lists never allocate.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>

namespace omvi::audio::sync {

template <typename T, std::size_t N>
class FixedFifo {
 public:
  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }

  // Index 0 is the oldest value.
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return items_[(head_ + i) % N];
  }

  // Appends `value`, first dropping the oldest value when the queue is full.
  void push_back(const T& value) {
    if (size_ == N) pop_front();
    items_[(head_ + size_) % N] = value;
    ++size_;
  }

  void pop_front() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % N;
    --size_;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  static_assert(N > 0);
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace omvi::audio::sync
