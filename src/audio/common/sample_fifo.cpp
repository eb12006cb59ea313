#include "dsp/sample_fifo.h"

#include <algorithm>

namespace omvi::dsp {

void SampleFifo::append(std::span<const float> samples) {
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

void SampleFifo::drop_front(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == buffer_.size()) clear();
}

void SampleFifo::clear() {
  buffer_.clear();
  head_ = 0;
}

}  // namespace omvi::dsp
