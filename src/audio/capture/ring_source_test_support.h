// Test helper of the capture module and the modules above it: a source whose
// samples the test pushes through a real ring, resampling reader and chunk
// stream, as a device callback would, and which reports when it is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/chunk_stream.h"
#include "audio/capture/mic_callbacks.h"
#include "audio/capture/resampling_ring_reader.h"
#include "audio/capture/source_supervisor.h"

namespace omvi::audio::capture::testing {

// Signals when the source it belongs to is dropped.
struct DropSignal {
  std::promise<void> promise;
  ~DropSignal() { promise.set_value(); }
};

// A source whose ring the test fills, at 24 kHz in 480-sample chunks.
struct RingSource {
  RingSource() : shared(std::make_shared<RingShared>(65536)), producer(std::make_shared<MicCallbackState>(shared, 1)) {
    auto signal = std::make_shared<DropSignal>();
    dropped = signal->promise.get_future().share();
    keepalive = signal;
  }
  // Test thread, the ring's only producer.
  void push(std::size_t n = 480, float value = 0.25f) {
    std::vector<float> block(n, value);
    on_mic_data_f32(*producer, block);
  }
  void push(const std::vector<float>& block) { on_mic_data_f32(*producer, block); }
  void end() { on_mic_stream_error(*shared); }
  // The next batch carries an impossible rate: the reader yields an error.
  void break_rate() {
    rate->store(0);
    push();
  }
  bool wait_dropped(std::chrono::seconds limit) const {
    return dropped.wait_for(limit) == std::future_status::ready;
  }
  bool is_dropped() const { return dropped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // The chunk stream over this source's ring; it holds the drop signal.
  ChunkStream stream() {
    RingStream ring{AsyncRingReader(shared, "test_samples_dropped"), 24000, rate, keepalive};
    keepalive.reset();
    auto reader = ResamplingRingReader::create(std::move(ring), 24000, 480);
    auto chunks = ChunkStream::create(std::move(*reader));
    return std::move(*chunks);
  }
  StartedSource make(std::optional<std::string> device) { return StartedSource{std::move(device), stream()}; }

  std::shared_ptr<RingShared> shared;
  std::shared_ptr<std::atomic<std::uint32_t>> rate = std::make_shared<std::atomic<std::uint32_t>>(24000);
  std::shared_ptr<MicCallbackState> producer;
  std::shared_ptr<void> keepalive;
  std::shared_future<void> dropped;
};

}  // namespace omvi::audio::capture::testing
