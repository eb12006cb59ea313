// A lock-free ring of fixed capacity for exactly one producer thread and one
// consumer thread: a device callback and the thread that reads it (capture), or
// the playback thread feeding the device callback. Neither side allocates or
// blocks after construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace omvi::audio::common {

template <typename T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)),
        buffer_(std::bit_ceil(capacity_)),
        mask_(buffer_.size() - 1) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Any thread; exact on the producer's or the consumer's own side.
  std::size_t size() const { return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  // Consumer thread: items ready to read.
  std::size_t available() const { return size(); }
  // Producer thread: room left.
  std::size_t free_space() const { return capacity() - size(); }

  // Producer thread. Writes what fits; returns the number written.
  std::size_t write(std::span<const T> items) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min(items.size(), capacity() - (w - r));
    const std::size_t at = w & mask_;
    const std::size_t first = std::min(n, buffer_.size() - at);
    std::copy_n(items.data(), first, buffer_.data() + at);
    std::copy_n(items.data() + first, n - first, buffer_.data());
    write_.store(w + n, std::memory_order_release);
    return n;
  }
  bool push(const T& item) { return write(std::span<const T>(&item, 1)) == 1; }

  // Consumer thread. The oldest item, or nullptr when empty; valid until pop().
  const T* peek() const {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (write_.load(std::memory_order_acquire) == r) return nullptr;
    return &buffer_[r & mask_];
  }
  bool pop(T& out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (write_.load(std::memory_order_acquire) == r) return false;
    out = buffer_[r & mask_];
    read_.store(r + 1, std::memory_order_release);
    return true;
  }
  // Reads up to out.size() items; returns the number read.
  std::size_t read(std::span<T> out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), write_.load(std::memory_order_acquire) - r);
    const std::size_t at = r & mask_;
    const std::size_t first = std::min(n, buffer_.size() - at);
    std::copy_n(buffer_.data() + at, first, out.data());
    std::copy_n(buffer_.data(), n - first, out.data() + first);
    read_.store(r + n, std::memory_order_release);
    return n;
  }
  // Drops up to n of the oldest items; returns the number dropped.
  std::size_t drop(std::size_t n) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    n = std::min(n, write_.load(std::memory_order_acquire) - r);
    read_.store(r + n, std::memory_order_release);
    return n;
  }
  // Drops everything queued (read position = write position).
  void discard_all() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  const std::size_t capacity_;
  // Storage rounded up to a power of two, so that a slot is position & mask_.
  std::vector<T> buffer_;
  const std::size_t mask_;
  // Running positions.
  alignas(64) std::atomic<std::size_t> read_{0};
  alignas(64) std::atomic<std::size_t> write_{0};
};

}  // namespace omvi::audio::common
