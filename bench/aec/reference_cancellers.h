// The reference echo cancellers the benchmark compares ours with, behind one
// chunk interface: SpeexDSP (MDF filter, optionally followed by its preprocessor's
// residual echo and noise suppression) and WebRTC audio processing 0.3 (AEC with extended filter and
// delay-agnostic mode).
#pragma once

#include <memory>
#include <span>
#include <string>

namespace omvi::audio::aec::bench {

class ChunkCanceller {
 public:
  virtual ~ChunkCanceller() = default;
  // 24 kHz mono; `mic`, `ref` and `out` have the same length, a multiple of 240.
  virtual void process(std::span<const float> mic, std::span<const float> ref, std::span<float> out) = 0;
};

std::unique_ptr<ChunkCanceller> make_speex_canceller(int filter_samples, bool residual_suppressor);
std::unique_ptr<ChunkCanceller> make_webrtc_canceller();

}  // namespace omvi::audio::aec::bench
