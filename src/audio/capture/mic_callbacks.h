// The microphone's sample callbacks. They run on the sound server connection's
// real-time thread: mix each frame down to mono float into a scratch buffer
// sized at start and push it into the lock-free ring. No allocation, no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "audio/capture/ring_reader.h"

namespace omvi::audio::capture {

inline constexpr std::size_t kMicRingSamples = 65536;
inline constexpr std::size_t kMicCallbackBatchFrames = 8192;

struct MicCallbackState {
  MicCallbackState(std::shared_ptr<audio::capture::RingShared> s, std::size_t channels)
      : scratch(kMicCallbackBatchFrames, 0.0f), shared(std::move(s)), num_channels(channels) {}
  std::vector<float> scratch;
  std::shared_ptr<audio::capture::RingShared> shared;
  std::size_t num_channels;
};

// Scale of one sample to float: none for float, 2^-(bits-1) for signed integers.
template <typename T>
constexpr float sample_scale() {
  if constexpr (std::is_floating_point_v<T>) {
    return 1.0f;
  } else {
    static_assert(std::is_signed_v<T>, "signed integer samples only");
    return 1.0f / static_cast<float>(std::uint64_t{1} << (8 * sizeof(T) - 1));
  }
}

// Audio thread. `block` holds interleaved samples of `state.num_channels` channels.
template <typename T>
void on_mic_data(MicCallbackState& state, std::span<const T> block) {
  const std::size_t c = state.num_channels;
  if (c == 0 || block.size() < c) return;
  const std::size_t frames = block.size() / c;
  audio::capture::RingShared& shared = *state.shared;
  constexpr float scale = sample_scale<T>();
  std::size_t pos = 0, pushed = 0;
  std::uint64_t lost = 0;
  while (pos < frames) {
    const std::size_t remaining = frames - pos;
    const std::size_t batch = std::min(kMicCallbackBatchFrames, remaining);
    const std::size_t free = shared.ring.free_space();
    if (free == 0) {
      lost += remaining;
      break;
    }
    const std::size_t k = std::min(free, batch);
    const T* in = block.data() + pos * c;
    float* out = state.scratch.data();
    if (c == 1) {
      for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<float>(in[i]) * scale;
    } else {
      const float n = static_cast<float>(c);
      for (std::size_t i = 0; i < k; ++i) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(in[i * c + ch]) * scale;
        out[i] = sum / n;
      }
    }
    shared.ring.write(std::span<const float>(out, k));
    pos += batch;
    pushed += k;
    lost += batch - k;
  }
  if (lost > 0) shared.dropped.fetch_add(lost, std::memory_order_relaxed);
  // The ring write above must be visible before reader_waiting is read, and the
  // reader stores reader_waiting before it looks at the ring again: a store
  // followed by a load on each side, which only a full fence on both orders.
  // Without it both sides can miss each other and the reader sleeps on data.
  if (pushed > 0) std::atomic_thread_fence(std::memory_order_seq_cst);
  if (pushed > 0 && shared.reader_waiting.load(std::memory_order_acquire)) {
    shared.reader_waiting.store(false, std::memory_order_release);
    shared.waker.wake();
  }
}

inline void on_mic_data_f32(MicCallbackState& s, std::span<const float> b) { on_mic_data<float>(s, b); }
inline void on_mic_data_i32(MicCallbackState& s, std::span<const std::int32_t> b) { on_mic_data<std::int32_t>(s, b); }
inline void on_mic_data_i16(MicCallbackState& s, std::span<const std::int16_t> b) { on_mic_data<std::int16_t>(s, b); }
inline void on_mic_data_i8(MicCallbackState& s, std::span<const std::int8_t> b) { on_mic_data<std::int8_t>(s, b); }

// Audio thread. The stream failed: mark the producer stopped and wake the reader.
inline void on_mic_stream_error(audio::capture::RingShared& shared) {
  shared.running.store(false, std::memory_order_release);
  shared.waker.wake();
}

}  // namespace omvi::audio::capture
