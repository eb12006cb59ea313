// The playback gate decides when the translated voice stops to rebuffer and
// where queued speech is cut so that playback catches up with the conversation.
// Holds start at a pause and cuts land on a speech onset after a pause, so no
// word is clipped.
//
// It reads the arrival history of the speech chunks, the link-quality signals
// and the seconds queued in the device ring, and works on the engine's pending
// samples (24 kHz mono) together with their tempo stage. All time comes from the
// injected clock and is measured from the gate's construction (the engine start).
//
// States: Normal -> (weak link, slow arrivals, little queued, for 200 ms) ->
// Holding, entered at a pause, or at once when the output has run dry ->
// (arrivals at real-time speed and 1.5 s queued) -> Normal and armed, cut to at
// most `keep` at a speech onset. Holding -> (healthy signals spanning 4 s) ->
// waiting for a pause with everything pending discarded -> Normal. Armed ->
// (steady arrivals, or a healthy link with little queued) -> Normal, disarmed.
// PlayAll passes everything for the rest of the run.
//
// Bounds on silence: a hold ends after at most `max_hold` (8 s) even when no
// speech onset after a pause ever arrives or the link stays slow; then the
// backlog is cut at its quietest 10 ms frame instead (when a cut is due), and
// playback resumes. Waiting for a pause ends after `max_pause_wait` (3 s) of
// audio without one.
//
// Output thread of the playback engine; nothing here is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "audio/common/sample_fifo.h"
#include "audio/common/stream_format.h"
#include "audio/dsp/tempo_compressor.h"
#include "core/clock.h"

namespace omvi::audio::playback {

inline constexpr double kRateHz = common::kStreamSampleRateHz;
inline constexpr std::size_t kQuietFrameSamples = common::kStreamSampleRateHz / 100;  // 10 ms
inline constexpr std::size_t kPauseFrames = 3;                     // 30 ms
inline constexpr std::size_t kPauseSamples = kQuietFrameSamples * kPauseFrames;
inline constexpr std::size_t kQuietRunSearchSamples = 9 * kQuietFrameSamples;
inline constexpr float kQuietMeanSquare = 1.6e-5f;
inline constexpr double kArrivalHistorySeconds = 10.0;
inline constexpr double kLowSpellSeconds = 0.2;
static_assert(kQuietRunSearchSamples >= kPauseSamples);

struct GateTuning {
  double ratio_low = 0.7;          // arrival ratio below which arrivals are slow
  double window_s = 2.5;           // arrival-ratio window, minimum run time before a hold, steady time to disarm
  double low_pending_s = 2.0;      // pending below this is low
  double release_pending_s = 1.5;  // pending needed to end a hold; at or below it allows disarming
  double max_latency_s = 6.0;      // oldest chunk age + device seconds above which a weak link cuts
  double keep_s = 1.0;             // what a catch-up cut keeps
  double healthy_span_s = 4.0;     // span of healthy signals that abandons a hold
  std::uint32_t weak_signals = 2;     // weak signals in a row that set weak
  std::uint32_t healthy_signals = 2;  // healthy signals in a row that clear weak
  double max_hold_s = 8.0;         // longest hold before playback resumes regardless
  double max_pause_wait_s = 3.0;   // longest wait for a pause after abandoning a hold
};

// The engine's pending speech: samples and the tempo stage that reads them.
struct PendingSpeech {
  audio::common::SampleFifo& samples;
  audio::dsp::TempoCompressor& tempo;

  std::size_t unconsumed() const { return tempo.unconsumed(samples); }
  std::span<const float> unconsumed_samples() const { return samples.samples().subspan(tempo.consumed()); }
  double unconsumed_seconds() const { return static_cast<double>(unconsumed()) / kRateHz; }
};

// What the fill loop may do before producing one block.
struct BlockPlan {
  bool produce = true;
  // Not-yet-consumed pending samples the block may read (the rest is set aside).
  std::size_t visible = audio::dsp::TempoCompressor::kAll;
};

struct Arrival {
  double time_s;
  double seconds;
};

class PlaybackGate {
 public:
  explicit PlaybackGate(core::Clock& clock, GateTuning tuning = {});

  // --- link quality ---
  // 0 healthy; 4 connection (re)established; anything else weak.
  void on_signal(std::uint8_t value);

  // --- bookkeeping of received speech ---
  // Each Audio message as it is taken in: stamped when the sender built it.
  void record_arrival(core::Clock::time_point sent_at, std::size_t num_samples);
  // The arrival time of the next chunk to reach intake (now when none is recorded).
  double take_arrival_time();
  // A chunk that reached the pending samples.
  void add_pending_chunk(double arrival_s, std::size_t num_samples);
  // Pending samples played or dropped, oldest first.
  void consume(std::size_t num_samples);

  // PlayAll: no holds and no cuts for the rest of the run.
  void set_play_all();
  // Flush: back to Normal; play_all, the quiet-frame count and the link state remain.
  void reset();

  // --- decisions ---
  // Once per pass after intake: waiting for a pause, releasing or abandoning a
  // hold, entering one when the output has run dry. `device_s` is the seconds
  // in the device ring.
  void decide(PendingSpeech pending, double device_s);
  // Before every block of the fill loop.
  BlockPlan before_block(PendingSpeech pending, double device_s);

  // Removes the spent samples and `n` more from the front of the pending
  // samples, resets the tempo stage and consumes the bookkeeping.
  void drop_pending_front(PendingSpeech pending, std::size_t n);

  // --- state ---
  bool weak() const { return weak_; }
  bool holding() const { return holding_; }
  bool hold_until_pause() const { return hold_until_pause_; }
  // The published "holding": output held or waiting for a pause.
  bool holding_or_waiting() const { return holding_ || hold_until_pause_; }
  bool armed() const { return armed_; }
  bool play_all() const { return play_all_; }
  std::size_t quiet_frames() const { return quiet_frames_; }
  const std::deque<Arrival>& arrivals() const { return arrivals_; }
  const GateTuning& tuning() const { return tuning_; }
  // Seconds since the gate started, on its clock.
  double now_s() const;

  // --- the pieces, exposed for the engine and for tests ---
  // Seconds of speech that arrived within `window_s` before `now_s`, per second.
  static double arrival_ratio(const std::deque<Arrival>& arrivals, double now_s, double window_s);
  // Where to cut so that at most keep - device seconds remain, at a speech
  // onset preceded by at least 30 ms of quiet.
  static std::optional<std::size_t> find_cut_point(double keep_s, std::span<const float> pending, double device_s);
  static std::optional<std::size_t> find_cut_point_keeping(std::size_t keep_samples, std::span<const float> pending);
  // Offset of the first 30 ms of quiet within the first 90 ms.
  static std::optional<std::size_t> find_quiet_run(std::span<const float> pending);
  static bool is_quiet_frame(const float* frame);
  // The cut a catch-up would make now, if any.
  std::optional<std::size_t> trim_check(std::span<const float> pending, double device_s) const;

 private:
  struct Chunk {
    double arrival_s;
    std::size_t remaining;
  };

  void set_holding(bool holding, double now);
  void wait_for_pause(PendingSpeech pending);
  void release_after_max_hold(PendingSpeech pending, double device_s, double ratio);
  double since(const std::optional<double>& t, double now) const { return t ? now - *t : -1.0; }

  core::Clock& clock_;
  core::Clock::time_point start_;
  GateTuning tuning_;

  bool hold_until_pause_ = false;
  std::size_t waited_samples_ = 0;  // audio discarded while waiting for a pause
  std::size_t quiet_frames_ = 0;
  std::deque<Arrival> arrivals_;
  std::deque<double> arrival_times_;
  std::optional<double> first_arrival_;
  std::optional<double> low_since_;
  std::optional<double> steady_since_;
  bool holding_ = false;
  double holding_since_ = 0;
  bool play_all_ = false;
  bool armed_ = false;
  std::deque<Chunk> bookkeeping_;
  bool weak_ = false;
  std::optional<double> healthy_first_;
  std::optional<double> healthy_last_;
  std::uint32_t weak_count_ = 0;
  std::uint32_t healthy_count_ = 0;
};

}  // namespace omvi::audio::playback
