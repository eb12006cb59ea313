// A first-in-first-out queue of samples that stays contiguous, so that the
// playback stages can scan and correlate the queued speech as one array while
// removing it from the front. Removal is O(1); the storage is compacted when the
// dead front grows past half of it, or when it is full. Once it has held its
// largest backlog it no longer allocates. One thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace omvi::audio::common {

class SampleFifo {
 public:
  SampleFifo() = default;
  explicit SampleFifo(std::size_t capacity) { reserve(capacity); }

  std::size_t size() const { return buffer_.size() - head_; }
  std::size_t capacity() const { return buffer_.capacity(); }
  bool empty() const { return size() == 0; }
  const float* data() const { return buffer_.data() + head_; }
  std::span<const float> samples() const { return {data(), size()}; }
  float operator[](std::size_t i) const { return buffer_[head_ + i]; }

  void append(std::span<const float> samples);
  void push_back(float sample) {
    if (head_ > 0 && buffer_.size() == buffer_.capacity()) compact();
    buffer_.push_back(sample);
  }
  // Moves the first `n` samples (n <= size()) to `out`.
  void pop_front(float* out, std::size_t n);
  // Room for `capacity` queued samples without allocating.
  void reserve(std::size_t capacity);
  // Removes min(n, size()) samples from the front.
  void drop_front(std::size_t n);
  void clear();

 private:
  void compact();

  std::vector<float> buffer_;
  std::size_t head_ = 0;
};

}  // namespace omvi::audio::common
