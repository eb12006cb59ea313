// A first-in-first-out queue of samples that stays contiguous, so that the
// playback stages can scan and correlate the queued speech as one array while
// removing it from the front. Removal is O(1); the storage is compacted when the
// dead front grows past half of it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace omvi::dsp {

class SampleFifo {
 public:
  SampleFifo() = default;

  std::size_t size() const { return buffer_.size() - head_; }
  bool empty() const { return size() == 0; }
  const float* data() const { return buffer_.data() + head_; }
  std::span<const float> samples() const { return {data(), size()}; }
  float operator[](std::size_t i) const { return buffer_[head_ + i]; }

  void append(std::span<const float> samples);
  // Removes min(n, size()) samples from the front.
  void drop_front(std::size_t n);
  void clear();

 private:
  std::vector<float> buffer_;
  std::size_t head_ = 0;
};

}  // namespace omvi::dsp
