// Lock-free single-producer, single-consumer ring of float samples. The
// producer is a device callback, the consumer a reader thread or task; neither
// side locks or allocates after construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace omvi::resampler {

class SampleRing {
 public:
  // Capacity in samples; rounded up to a power of two.
  explicit SampleRing(std::size_t capacity) {
    std::size_t c = 1;
    while (c < capacity) c <<= 1;
    capacity_ = c;
    mask_ = c - 1;
    data_ = std::make_unique<float[]>(c);
  }

  std::size_t capacity() const { return capacity_; }

  // Producer side.
  std::size_t free_space() const {
    return capacity_ - (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }
  // Writes as many samples as fit; returns how many.
  std::size_t push(std::span<const float> samples) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min(samples.size(), capacity_ - (w - r));
    const std::size_t at = w & mask_;
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(samples.data(), first, data_.get() + at);
    std::copy_n(samples.data() + first, n - first, data_.get());
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // Consumer side.
  std::size_t available() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  // Moves up to out.size() samples out; returns how many.
  std::size_t pop(std::span<float> out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), w - r);
    const std::size_t at = r & mask_;
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(data_.get() + at, first, out.data());
    std::copy_n(data_.get(), n - first, out.data() + first);
    read_.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::unique_ptr<float[]> data_;
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace omvi::resampler
