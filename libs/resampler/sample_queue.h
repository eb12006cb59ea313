// A growable FIFO of float samples on one contiguous circular buffer. It only
// grows (doubling), so once warmed up it never allocates. One thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace omvi::resampler {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity = 0) { reserve(capacity); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buf_.size(); }

  void reserve(std::size_t capacity) {
    if (capacity <= buf_.size()) return;
    std::vector<float> next(capacity);
    copy_out(next.data(), size_);
    buf_.swap(next);
    head_ = 0;
  }

  void push_back(float v) {
    if (size_ == buf_.size()) reserve(std::max<std::size_t>(16, buf_.size() * 2));
    std::size_t at = head_ + size_;
    if (at >= buf_.size()) at -= buf_.size();
    buf_[at] = v;
    ++size_;
  }

  void push_back(std::span<const float> v) {
    if (size_ + v.size() > buf_.size()) reserve(std::max(size_ + v.size(), buf_.size() * 2));
    for (float x : v) push_back(x);
  }

  // Moves the first `n` samples (n ≤ size) to `out`.
  void pop_front(float* out, std::size_t n) {
    copy_out(out, n);
    drop_front(n);
  }

  void drop_front(std::size_t n) {
    head_ += n;
    if (head_ >= buf_.size() && !buf_.empty()) head_ -= buf_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void copy_out(float* out, std::size_t n) const {
    if (n == 0) return;
    std::size_t first = std::min(n, buf_.size() - head_);
    std::copy_n(buf_.data() + head_, first, out);
    std::copy_n(buf_.data(), n - first, out + first);
  }

  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace omvi::resampler
