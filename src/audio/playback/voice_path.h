// The output thread's path of the translated voice, from received chunks to the
// device ring: intake (non-finite samples zeroed, long silences dropped while
// enough is buffered, the 60 s cap), the playback gate's holds and cuts, time
// compression when too much is queued, and conversion from 24 kHz to the
// device rate.
//
// One pass of the engine is take() for each received chunk, then intake(),
// decide() and fill(). Everything here runs on the output thread; only the
// device ring is shared, with the device callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "audio/common/sample_fifo.h"
#include "audio/common/stream_format.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/dsp/tempo_compressor.h"
#include "audio/playback/output_mixer.h"
#include "audio/playback/playback_gate.h"
#include "core/clock.h"

namespace omvi::audio::playback {

// The rate of the received voice.
inline constexpr std::uint32_t kVoiceRate = common::kStreamSampleRateHz;
inline constexpr std::size_t kTempoBlockSamples = 240;
inline constexpr float kSilentChunkRms = 0.004f;
inline constexpr double kSilenceDropBufferedSeconds = 0.8;
inline constexpr double kSilenceKeepSeconds = 0.12;
inline constexpr std::size_t kMaxPendingSamples = 1'440'000;  // 60 s at 24 kHz

class VoicePath {
 public:
  explicit VoicePath(core::Clock& clock);

  // Output thread. Sets (or changes) the device rate; the converter starts
  // afresh. Call once before the first fill.
  void set_device_rate(std::uint32_t rate_hz);
  std::uint32_t device_rate() const { return rate_; }

  // Queues a received chunk; `sent_at` is its arrival time.
  void take(std::vector<float> samples, core::Clock::time_point sent_at);

  // Moves the queued chunks into the pending speech. `device_seconds` is what
  // the device ring holds.
  void intake(double device_seconds);
  // The gate's decision for this pass.
  void decide(double device_seconds);
  // Refills `ring` to 100 ms of the device rate, block by block, as far as
  // the gate lets it.
  void fill(VoiceRing& ring);

  // Drops every queued and pending sample and starts the gate, the tempo
  // stage and the converter afresh.
  void reset();
  // The converter's tail for a device change: appended to `out`.
  void drain_converter(std::vector<float>& out);
  void reset_converter();

  // 24 kHz samples not yet converted (queued chunks and pending speech).
  std::size_t queued_samples() const;

  PlaybackGate& gate() { return gate_; }
  const PlaybackGate& gate() const { return gate_; }

 private:
  PendingSpeech pending() { return {pending_, tempo_}; }
  double ring_seconds(const VoiceRing& ring) const;

  PlaybackGate gate_;
  std::deque<std::vector<float>> chunks_;
  common::SampleFifo pending_;
  dsp::TempoCompressor tempo_;
  double silence_s_ = 0.0;
  std::uint32_t rate_ = 0;
  std::optional<dsp::SincResampler> resampler_;
  std::vector<float> block_;
  std::vector<float> resampled_;
};

}  // namespace omvi::audio::playback
