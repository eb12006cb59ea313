/*
 * Queued samples lie between head_ and the end of one vector; removal moves head_ forward, and
 * compact() shifts the rest to the start.
 */
#include "audio/common/sample_fifo.h"

#include <algorithm>

namespace omvi::audio::common {

void SampleFifo::compact() {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void SampleFifo::append(std::span<const float> samples) {
  if (head_ > 0 && (head_ >= buffer_.size() / 2 || buffer_.size() + samples.size() > buffer_.capacity())) compact();
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

void SampleFifo::pop_front(float* out, std::size_t n) {
  n = std::min(n, size());
  std::copy_n(data(), n, out);
  drop_front(n);
}

void SampleFifo::reserve(std::size_t capacity) {
  // The dead front gives no room: with capacity 100 and head_ at 30, reserve(80) has 70 usable
  // slots and must compact.
  if (capacity <= buffer_.capacity() - head_) return;
  compact();
  buffer_.reserve(capacity);
}

void SampleFifo::drop_front(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == buffer_.size()) clear();
}

void SampleFifo::clear() {
  buffer_.clear();
  head_ = 0;
}

}  // namespace omvi::audio::common
