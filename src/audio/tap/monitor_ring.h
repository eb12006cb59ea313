// One monitored stream's audio on its way from the device callback (the one
// producer) to the tap thread (the one consumer), each delivery stamped with
// when the server delivered it: the tap undoes the ducking gain by that time,
// not by when it reads the audio, which on a starved machine may be a second
// later.
//
// The callback down-mixes to mono and copies; it never allocates or locks. A
// full ring refuses what comes (a lock-free ring cannot drop its oldest from
// the producer's side) and counts it. The consumer then drops everything the
// ring holds, all of it older than that hole, so that after a long stall the
// tap goes on with what the stream delivers now instead of a second long past.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/common/spsc_ring.h"
#include "core/clock.h"

namespace omvi::audio::tap {

class MonitorRing {
 public:
  using time_point = core::Clock::time_point;

  // Room for `capacity` samples in at most `max_deliveries` deliveries.
  MonitorRing(std::size_t capacity, std::size_t max_deliveries);
  MonitorRing(const MonitorRing&) = delete;
  MonitorRing& operator=(const MonitorRing&) = delete;

  // Device callback: one delivery of interleaved stereo frames that arrived at
  // `at`, down-mixed. Returns the frames refused for want of room.
  std::size_t write_stereo(std::span<const float> interleaved, time_point at);

  // Tap thread: the samples ready to read, after dropping every one the ring
  // held when something was refused since the last look.
  std::size_t ready();
  // Tap thread: the samples dropped so far that way.
  std::uint64_t dropped() const { return dropped_; }
  // Tap thread: drops up to `n` of the oldest samples ready.
  void skip(std::size_t n);

  struct Read {
    std::size_t samples = 0;
    time_point first_delivered{};  // when the first sample read arrived
    time_point last_delivered{};   // and the last
  };
  // Tap thread: reads up to out.size() of the samples ready, oldest first.
  Read read(std::span<float> out);

 private:
  struct Delivery {
    std::uint64_t end = 0;  // samples written up to and including this delivery
    time_point at{};
  };
  // Drops deliveries read to their end: the front one then holds the next sample.
  void pop_read_deliveries();

  common::SpscRing<float> samples_;
  common::SpscRing<Delivery> deliveries_;
  std::uint64_t written_ = 0;  // producer's
  // Samples whose delivery has its stamp in `deliveries_`: only those are read.
  alignas(64) std::atomic<std::uint64_t> stamped_{0};
  alignas(64) std::atomic<std::uint64_t> refused_{0};
  std::uint64_t consumed_ = 0;      // consumer's: samples read or dropped
  std::uint64_t refused_seen_ = 0;  // consumer's
  std::uint64_t dropped_ = 0;       // consumer's
};

}  // namespace omvi::audio::tap
