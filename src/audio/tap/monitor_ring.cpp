#include "audio/tap/monitor_ring.h"

#include <algorithm>
#include <array>
#include <limits>

namespace omvi::audio::tap {

MonitorRing::MonitorRing(std::size_t capacity, std::size_t max_deliveries)
    : samples_(capacity), deliveries_(max_deliveries) {}

std::size_t MonitorRing::write_stereo(std::span<const float> interleaved, time_point at) {
  const std::size_t frames = interleaved.size() / 2;
  std::size_t written = 0;
  // Without room for the stamp the delivery is refused whole.
  if (deliveries_.free_space() > 0) {
    // Down-mix on the stack, 256 frames at a time.
    std::array<float, 256> mono;
    for (std::size_t frame = 0; frame < frames;) {
      const std::size_t n = std::min(mono.size(), frames - frame);
      for (std::size_t i = 0; i < n; ++i)
        mono[i] = 0.5f * (interleaved[2 * (frame + i)] + interleaved[2 * (frame + i) + 1]);
      const std::size_t put = samples_.write(std::span<const float>(mono.data(), n));
      written += put;
      frame += n;
      if (put < n) break;  // full: the rest is refused too
    }
  }
  if (written > 0) {
    written_ += written;
    deliveries_.push(Delivery{written_, at});
    stamped_.store(written_, std::memory_order_release);
  }
  const std::size_t refused = frames - written;
  if (refused > 0) refused_.fetch_add(refused, std::memory_order_release);
  return refused;
}

std::size_t MonitorRing::ready() {
  const std::uint64_t refused = refused_.load(std::memory_order_acquire);
  if (refused != refused_seen_) {
    refused_seen_ = refused;
    const auto held = consumed_;
    skip(std::numeric_limits<std::size_t>::max());
    dropped_ += consumed_ - held;
  }
  return static_cast<std::size_t>(stamped_.load(std::memory_order_acquire) - consumed_);
}

void MonitorRing::skip(std::size_t n) {
  const auto stamped = stamped_.load(std::memory_order_acquire);
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, stamped - consumed_));
  consumed_ += samples_.drop(n);
  pop_read_deliveries();
}

MonitorRing::Read MonitorRing::read(std::span<float> out) {
  const auto stamped = stamped_.load(std::memory_order_acquire);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stamped - consumed_));
  if (n == 0) return {};
  Read r;
  r.samples = samples_.read(out.first(n));
  // Stamped samples have their delivery in the queue: the front one holds the
  // first sample read, the one that ends at or past the last read holds that.
  r.first_delivered = deliveries_.peek()->at;
  consumed_ += r.samples;
  while (const Delivery* d = deliveries_.peek()) {
    if (d->end >= consumed_) {
      r.last_delivered = d->at;
      break;
    }
    Delivery gone;
    deliveries_.pop(gone);
  }
  pop_read_deliveries();
  return r;
}

void MonitorRing::pop_read_deliveries() {
  Delivery gone;
  while (const Delivery* d = deliveries_.peek()) {
    if (d->end > consumed_) break;
    deliveries_.pop(gone);
  }
}

}  // namespace omvi::audio::tap
