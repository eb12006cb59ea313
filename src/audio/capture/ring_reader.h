// The consumer side of a capture sample ring, read in batches of up to 256
// samples, with the flags it shares with the producer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/common/spsc_ring.h"
#include "audio/common/waker_cell.h"
#include "core/clock.h"
#include "core/log.h"

namespace omvi::audio::capture {

// State shared by one ring's producer and consumer.
struct RingShared {
  explicit RingShared(std::size_t capacity) : ring(capacity) {}
  audio::common::SpscRing<float> ring;
  common::WakerCell waker;
  // Set by the reader just before it waits; cleared by the producer when it wakes it.
  std::atomic<bool> reader_waiting{false};
  // Goes from true to false once, when the producer has stopped for good.
  std::atomic<bool> running{true};
  // Samples the producer could not store (ring full).
  std::atomic<std::uint64_t> dropped{0};
};

enum class RingFill { data, pending, ended };

class AsyncRingReader {
 public:
  static constexpr std::size_t kBatchSamples = 256;

  // `drop_label` names the dropped counter in diagnostics ("mic_samples_dropped").
  AsyncRingReader(std::shared_ptr<RingShared> shared, std::string drop_label, core::Logger log = core::Logger("capture"),
                  core::Clock* clock = nullptr);
  // Dropping the reader takes its waker out of the ring's cell on this thread,
  // so the producer never holds the last reference to it.
  ~AsyncRingReader();
  AsyncRingReader(AsyncRingReader&&) noexcept = default;
  AsyncRingReader& operator=(AsyncRingReader&& other) noexcept;
  AsyncRingReader(const AsyncRingReader&) = delete;
  AsyncRingReader& operator=(const AsyncRingReader&) = delete;

  // Reader thread. Refills the batch from the ring; on `pending` the waker is
  // registered and the producer will wake it after its next push or its stop.
  RingFill fill(const common::Waker& waker);

  // Reader thread: stop waiting. Withdraws the registered waker (released on
  // this thread) until the next `fill` registers one again.
  void cancel_wait();

  bool has_sample() const { return index_ < filled_; }
  float next_sample() { return batch_[index_++]; }

  // Dropped samples seen since the last diagnostic report, saturating.
  std::uint64_t dropped_tally() const { return drop_tally_; }
  const std::shared_ptr<RingShared>& shared() const { return shared_; }

 private:
  void account_drops();
  // Moves up to one batch out of the ring; false when it was empty.
  bool take_batch();

  std::shared_ptr<RingShared> shared_;
  std::string drop_label_;
  core::Logger log_;
  core::Clock* clock_;
  std::array<float, kBatchSamples> batch_{};
  std::size_t filled_ = 0;
  std::size_t index_ = 0;
  std::uint64_t drop_tally_ = 0;
  std::optional<core::Clock::time_point> last_drop_report_;
};

}  // namespace omvi::audio::capture
