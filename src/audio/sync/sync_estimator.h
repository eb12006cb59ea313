// SyncEstimator: measures the delay between the loudspeaker reference (the
// system-output capture) and the microphone, locks onto it and applies it to
// the two streams through two DelayLines.
//
// Use, per 20 ms chunk pair on the capture processing thread:
//
//   SyncFeed f = estimator.feed(mic, reference);      // the raw, unaligned pair
//   if (f.reset_canceller) canceller.reset();
//   estimator.align(mic, reference, mic_out, reference_out);
//
// feed() keeps the latest window W (about 1 s, a power of two) of each stream.
// Once W samples have been pushed, every 16,000 samples it correlates the two
// windows (GCC-PHAT over lags within ±D, D = 600 ms of samples) and judges the
// peak: silence on either side (RMS < 0.001) is gated, a weak peak is
// rejected, and a lag more than 48 samples from a held lock is a jump; each of
// those is a miss. The lag measured is the echo's first arrival: a room's
// later paths within 20 ms of it (reflections the canceller covers) are part
// of the same echo, neither rivals nor the lag (see gcc_phat.h). Three agreeing measurements make a lock, the median of the
// last five accepted lags follows it, three consecutive misses drop it (see
// sync_lock.h). While locked, the alignment delays whichever stream leads by
// the lock: at 24 kHz a microphone hearing the reference 125 ms late gets
// DelaySpeaker(3000); one carrying the sound 500 samples early gets
// DelayMic(500).
//
// A lock that moves within the candidate tolerance (24 samples, 1 ms at
// 24 kHz) while it stays on the same side moves the alignment but keeps the
// echo canceller: its statistics are per band over 21 ms blocks, which so
// small a shift leaves valid, and learning them afresh costs seconds of echo.
// Any other change of the alignment (a lock gained, lost or jumped) resets it.
//
// The estimator is fed the raw pair, not the aligned one: it measures the
// whole delay between the devices, which the alignment then removes.
//
// A fault raised inside feed() (a broken invariant, an allocation failure) is
// caught there: the pair gets no report, the alignment stays, and the caller
// goes on. Non-finite input samples count as silence. All buffers and FFT
// plans are allocated at construction; feed() and align() allocate nothing
// (in probe mode the log sink is called on each change of lock state).
//
// Thread: every method on the thread that owns the estimator (the capture
// processing thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp/delay_line.h"
#include "audio/sync/alignment.h"
#include "audio/sync/gcc_phat.h"
#include "audio/sync/sync_constants.h"
#include "audio/sync/sync_lock.h"
#include "audio/sync/sync_probe.h"
#include "audio/sync/sync_report.h"
#include "core/log.h"

namespace omvi::audio::sync {

struct SyncEstimatorOptions {
  // Diagnostic tracking of lock changes; new_sync_estimator() takes it from AUDIO_SYNC_PROBE.
  bool probe_mode = false;
  // Where the probe writes; the null sink when not set.
  core::LogSink* log_sink = nullptr;
  // Called at the start of every analysis (diagnostics; tests raise faults through it).
  std::function<void()> before_analysis;
};

// The outcome of feeding one pair.
struct SyncFeed {
  std::optional<SyncReport> report;  // none when a fault was caught
  bool alignment_changed = false;    // the applied delay changed
  bool reset_canceller = false;      // ... by more than a small move: the caller resets its echo canceller
};

class SyncEstimator {
 public:
  explicit SyncEstimator(std::uint32_t sample_rate_hz, SyncEstimatorOptions options = {});

  // Pushes the first min(|mic|, |reference|) samples of the raw pair, analyses
  // when due and updates the alignment. Never throws.
  SyncFeed feed(std::span<const float> mic, std::span<const float> reference) noexcept;

  // Runs the pair through the two delay lines with the current alignment.
  // Each output has its input's length and may be the input itself.
  void align(std::span<const float> mic, std::span<const float> reference, std::span<float> mic_out,
             std::span<float> reference_out);

  Alignment alignment() const { return alignment_; }
  const SyncLock& lock_state() const { return lock_; }
  std::optional<std::int64_t> lock() const { return lock_.lock; }
  SyncState state() const { return lock_.state; }
  std::optional<float> slope_samples_per_s() const { return slope_; }

  const SyncSizes& sizes() const { return sizes_; }
  std::uint32_t sample_rate_hz() const { return sample_rate_hz_; }
  std::uint64_t total_samples() const { return total_; }
  // Faults caught at feed()'s boundary.
  std::uint64_t faults() const { return faults_; }
  const SyncProbe& probe() const { return probe_; }
  const dsp::DelayLine& mic_delay_line() const { return mic_line_; }
  const dsp::DelayLine& speaker_delay_line() const { return speaker_line_; }

 private:
  SyncReport push_and_analyse(std::span<const float> mic, std::span<const float> reference);
  SyncReport analyse();
  double analysis_time_s() const;

  std::uint32_t sample_rate_hz_;
  SyncSizes sizes_;
  SyncEstimatorOptions options_;

  std::vector<float> reference_ring_;
  std::vector<float> mic_ring_;
  std::size_t ring_position_ = 0;
  std::size_t ring_fill_ = 0;
  std::uint64_t since_analysis_ = 0;
  std::uint64_t total_ = 0;
  GccPhat phat_;

  SyncLock lock_;
  std::optional<double> last_time_s_;
  std::optional<float> last_lag_;
  std::optional<float> slope_;

  Alignment alignment_;
  dsp::DelayLine mic_line_;
  dsp::DelayLine speaker_line_;
  SyncProbe probe_;
  std::uint64_t faults_ = 0;
};

// The estimator for a sample rate, with probe mode read from AUDIO_SYNC_PROBE
// once, here. Probe lines go to `log_sink` (the null sink by default).
SyncEstimator new_sync_estimator(std::uint32_t sample_rate_hz);
SyncEstimator new_sync_estimator(std::uint32_t sample_rate_hz, core::LogSink& log_sink);

}  // namespace omvi::audio::sync
