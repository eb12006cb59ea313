// Turns a capture ring into chunks of `chunk_size` samples at `target_rate`:
// pass-through when the source rate equals the target, else the polynomial
// converter. Follows changes of the source rate (everything converted at the
// old rate is delivered, ending with a short chunk, before the first sample at
// the new rate is used) and ends, after a zero-padded flush, once the producer
// has stopped and the ring is empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/capture/ring_reader.h"
#include "audio/dsp/resampler_stage.h"
#include "core/result.h"

namespace omvi::audio::capture {

// What a ring producer hands to its reader.
struct RingStream {
  AsyncRingReader reader;
  std::uint32_t source_rate_hz = 0;
  // When set, the source rate is read from here after every batch (system audio).
  std::shared_ptr<const std::atomic<std::uint32_t>> shared_rate;
  // Released together with the reader (a microphone worker's stop handle).
  std::shared_ptr<void> keepalive;
};

struct ChunkPoll {
  enum class Kind { chunk, error, end, pending };
  Kind kind = Kind::pending;
  std::vector<float> samples;
  dsp::ResamplerError error;
};

class ResamplingRingReader {
 public:
  // chunk_size ≥ 1. Fails when the converter cannot be built (target rate 0).
  static Result<ResamplingRingReader, dsp::ResamplerError> create(RingStream stream, std::uint32_t target_rate_hz,
                                                             std::size_t chunk_size);

  // Reader thread or task. On `pending` the waker has been registered.
  ChunkPoll poll(const common::Waker& waker);

  // Blocking form for a dedicated thread: waits until an item or the deadline
  // (then `pending`).
  ChunkPoll next(std::chrono::steady_clock::time_point deadline);

  // Reader thread: stop waiting; the registered waker is released here. Also
  // done when the reader is dropped.
  void cancel_wait() { stream_.reader.cancel_wait(); }

  std::size_t chunk_size() const { return chunk_size_; }
  std::uint32_t target_rate_hz() const { return target_rate_; }
  std::uint32_t current_rate_hz() const { return current_rate_; }
  const RingStream& stream() const { return stream_; }

 private:
  ResamplingRingReader(RingStream stream, dsp::ResamplerStage stage, std::uint32_t target, std::size_t chunk);
  std::uint32_t rate_now() const;

  struct PendingChange {
    float sample;
    std::uint32_t rate;
  };

  RingStream stream_;
  dsp::ResamplerStage stage_;
  std::size_t chunk_size_;
  std::size_t resampler_chunk_;
  std::optional<PendingChange> pending_;
  std::uint32_t target_rate_;
  std::uint32_t current_rate_;
  std::uint32_t batch_rate_;
  bool ended_ = false;
  std::shared_ptr<common::SemaphoreWaker> blocking_waker_;
};

}  // namespace omvi::audio::capture
