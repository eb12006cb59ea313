/*
 * Turns link signals, chunk arrival times and the amount of queued speech into two answers:
 * whether output may run, and where the queue is cut. Each received chunk goes through
 * record_arrival(), take_arrival_time() and add_pending_chunk() in that order, and consume() then
 * removes it from the bookkeeping as its samples are played or dropped. Once per pass decide()
 * moves the hold and arming state, and before_block() then applies that state to each block. The
 * bookkeeping has to shrink in step with the pending samples, because the age of its oldest chunk
 * decides when a weak link cuts.
 */
#include "audio/playback/playback_gate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace omvi::audio::playback {

// The clock is kept by reference, so it must outlive the gate.
PlaybackGate::PlaybackGate(core::Clock& clock, GateTuning tuning)
    : clock_(clock), start_(clock.now()), tuning_(tuning) {}

double PlaybackGate::now_s() const {
  return std::max(std::chrono::duration<double>(clock_.now() - start_).count(), 0.0);
}

// ---------------------------------------------------------------- link quality

void PlaybackGate::on_signal(std::uint8_t value) {
  const double now = now_s();
  // A new connection clears weak at once, and the healthy run starts over, so earlier signals
  // cannot count toward ending a hold.
  if (value == 4) {
    weak_ = false;
    weak_count_ = 0;
    healthy_count_ = 0;
    healthy_first_.reset();
    healthy_last_.reset();
  } else if (value == 0) {
    // The first time stays fixed while the last one moves; decide() uses their distance as the
    // healthy span.
    if (!healthy_first_) healthy_first_ = now;
    healthy_last_ = now;
    weak_count_ = 0;
    if (healthy_count_ < UINT32_MAX) ++healthy_count_;
    if (healthy_count_ >= tuning_.healthy_signals) weak_ = false;
  } else {
    healthy_first_.reset();
    healthy_last_.reset();
    healthy_count_ = 0;
    if (weak_count_ < UINT32_MAX) ++weak_count_;
    if (weak_count_ >= tuning_.weak_signals) weak_ = true;
  }
}

// ---------------------------------------------------------------- bookkeeping

void PlaybackGate::record_arrival(core::Clock::time_point sent_at, std::size_t num_samples) {
  // A chunk stamped before the gate existed counts as arriving at time zero.
  const double t = std::max(std::chrono::duration<double>(sent_at - start_).count(), 0.0);
  const double d = static_cast<double>(num_samples) / kRateHz;
  if (d > 0) {
    if (!first_arrival_) first_arrival_ = t;
    arrivals_.push_back({t, d});
    while (!arrivals_.empty() && t - arrivals_.front().time_s > kArrivalHistorySeconds) arrivals_.pop_front();
  }
  // Pushed even for an empty message, so that one take_arrival_time() per recorded message stays
  // aligned with its chunk.
  arrival_times_.push_back(t);
}

double PlaybackGate::take_arrival_time() {
  if (arrival_times_.empty()) return now_s();
  const double t = arrival_times_.front();
  arrival_times_.pop_front();
  return t;
}

void PlaybackGate::add_pending_chunk(double arrival_s, std::size_t num_samples) {
  if (num_samples > 0) bookkeeping_.push_back({arrival_s, num_samples});
}

void PlaybackGate::consume(std::size_t num_samples) {
  // One call may span chunks: with two chunks of 480, consuming 600 removes the first and leaves
  // 360 of the second. Any excess is ignored.
  while (num_samples > 0 && !bookkeeping_.empty()) {
    auto& front = bookkeeping_.front();
    const std::size_t n = std::min(num_samples, front.remaining);
    front.remaining -= n;
    num_samples -= n;
    if (front.remaining == 0) bookkeeping_.pop_front();
  }
}

void PlaybackGate::set_play_all() {
  play_all_ = true;
  // A hold in progress is not ended here; the next decide() clears it.
  hold_until_pause_ = false;
}

void PlaybackGate::reset() {
  arrivals_.clear();
  arrival_times_.clear();
  bookkeeping_.clear();
  first_arrival_.reset();
  low_since_.reset();
  steady_since_.reset();
  holding_ = false;
  armed_ = false;
  hold_until_pause_ = false;
}

void PlaybackGate::drop_pending_front(PendingSpeech pending, std::size_t n) {
  if (n == 0) return;
  n = std::min(n, pending.unconsumed());
  // The tempo stage's position counts from the buffer front, so it is read before the reset. With
  // 240 spent and n = 720, 960 samples leave the buffer but only 720 are passed to consume().
  pending.samples.drop_front(pending.tempo.consumed() + n);
  pending.tempo.reset();
  consume(n);
}

// ---------------------------------------------------------------- the pieces

bool PlaybackGate::is_quiet_frame(const float* frame) {
  // Reads a full frame without a bounds check, so callers first make sure that one fits.
  float sum = 0.f;
  for (std::size_t i = 0; i < kQuietFrameSamples; ++i) sum += frame[i] * frame[i];
  return sum / static_cast<float>(kQuietFrameSamples) < kQuietMeanSquare;
}

double PlaybackGate::arrival_ratio(const std::deque<Arrival>& arrivals, double now_s, double window_s) {
  double seconds = 0;
  // Walks from the newest arrival and stops at the first one outside the window, which relies on
  // arrivals being stored in time order.
  for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
    const double age = std::max(now_s - it->time_s, 0.0);
    if (age > window_s) break;
    seconds += it->seconds;
  }
  return window_s > 0 ? seconds / window_s : 0.0;
}

std::optional<std::size_t> PlaybackGate::find_cut_point_keeping(std::size_t keep_samples,
                                                                 std::span<const float> pending) {
  const std::size_t n = pending.size();
  if (n <= keep_samples) return std::nullopt;
  // The earliest cut that leaves no more than keep_samples; the check above keeps this unsigned
  // subtraction from wrapping.
  const std::size_t diff = n - keep_samples;
  // Starts up to one pause earlier, on a frame boundary, so quiet that ends right at diff is still
  // counted. With 2400 samples and 960 to keep, diff is 1440 and the scan starts at 720.
  const std::size_t start = (diff > kPauseSamples ? diff - kPauseSamples : 0) / kQuietFrameSamples * kQuietFrameSamples;
  std::size_t quiet_run = 0;
  for (std::size_t offset = start; offset + kQuietFrameSamples <= n; offset += kQuietFrameSamples) {
    if (is_quiet_frame(pending.data() + offset)) {
      quiet_run += kQuietFrameSamples;
    } else if (quiet_run >= kPauseSamples && offset >= diff) {
      return offset;
    } else {
      quiet_run = 0;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> PlaybackGate::find_cut_point(double keep_s, std::span<const float> pending,
                                                        double device_s) {
  // Seconds already in the device ring count toward what is kept. If less than one frame is left
  // to keep, no onset can qualify and there is no cut.
  const auto keep_samples = static_cast<std::size_t>(std::max(keep_s - device_s, 0.0) * kRateHz);
  return find_cut_point_keeping(keep_samples, pending);
}

std::optional<std::size_t> PlaybackGate::find_quiet_run(std::span<const float> pending) {
  if (pending.size() < kPauseSamples) return std::nullopt;
  const std::size_t end = std::min(pending.size(), kQuietRunSearchSamples);
  std::size_t run = 0;
  for (std::size_t offset = 0; offset + kQuietFrameSamples <= end; offset += kQuietFrameSamples) {
    run = is_quiet_frame(pending.data() + offset) ? run + 1 : 0;
    // Steps back from the end of the third quiet frame to the start of the run: one loud frame and
    // three quiet ones give 720 + 240 - 720 = 240.
    if (run == kPauseFrames) return offset + kQuietFrameSamples - kPauseSamples;
  }
  return std::nullopt;
}

std::optional<std::size_t> PlaybackGate::trim_check(std::span<const float> pending, double device_s) const {
  if (!armed_ || play_all_) return std::nullopt;
  const double now = now_s();
  // Fast arrivals settle the answer here, even when no onset is found; the age test below is then
  // not tried.
  if (arrival_ratio(arrivals_, now, tuning_.window_s) > 1.15) return find_cut_point(tuning_.keep_s, pending, device_s);
  if (weak_ && !bookkeeping_.empty()) {
    const double age = std::max(now - bookkeeping_.front().arrival_s, 0.0);
    // With the default limit of 6 s and 0.6 s in the device, a chunk 5.5 s old leads to a cut and
    // one 5.3 s old does not.
    if (age + device_s <= tuning_.max_latency_s) return std::nullopt;
    return find_cut_point_keeping(static_cast<std::size_t>(tuning_.keep_s * kRateHz), pending);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- decisions

void PlaybackGate::set_holding(bool holding, double now) {
  // Stamped only on entry, so a repeated call cannot extend the maximum hold.
  if (holding && !holding_) holding_since_ = now;
  holding_ = holding;
}

void PlaybackGate::wait_for_pause(PendingSpeech pending) {
  const auto x = pending.unconsumed_samples();
  std::size_t scanned = 0;
  // The quiet count carries over between passes, so a pause split across two chunks is still
  // recognised. A remainder shorter than a frame stays pending for the next pass.
  while (scanned + kQuietFrameSamples <= x.size() && quiet_frames_ < kPauseFrames) {
    quiet_frames_ = is_quiet_frame(x.data() + scanned) ? quiet_frames_ + 1 : 0;
    scanned += kQuietFrameSamples;
  }
  drop_pending_front(pending, scanned);
  waited_samples_ += scanned;
  if (quiet_frames_ >= kPauseFrames) {
    hold_until_pause_ = false;
  } else if (static_cast<double>(waited_samples_) >= tuning_.max_pause_wait_s * kRateHz) {
    // Sound without a single pause (music, noise): stop discarding it.
    hold_until_pause_ = false;
    quiet_frames_ = 0;
  }
}

void PlaybackGate::release_after_max_hold(PendingSpeech pending, double device_s, double ratio) {
  holding_ = false;
  low_since_.reset();
  steady_since_.reset();
  armed_ = true;
  // Without real-time arrivals and enough queued speech no cut is due, and playback resumes with
  // the whole backlog.
  if (ratio < 1.0 || pending.unconsumed_seconds() < tuning_.release_pending_s) return;
  // A catch-up cut is due but no speech onset follows a pause: cut at the
  // quietest frame among the first 250 ms that may go.
  const auto x = pending.unconsumed_samples();
  const auto keep_samples = static_cast<std::size_t>(std::max(tuning_.keep_s - device_s, 0.0) * kRateHz);
  if (x.size() <= keep_samples) return;
  const std::size_t diff = x.size() - keep_samples;
  // Used as it stands when no whole frame fits after diff.
  std::size_t cut = diff;
  float quietest = std::numeric_limits<float>::max();
  for (std::size_t offset = diff; offset + kQuietFrameSamples <= x.size() && offset < diff + 25 * kQuietFrameSamples;
       offset += kQuietFrameSamples) {
    float sum = 0.f;
    for (std::size_t i = 0; i < kQuietFrameSamples; ++i) sum += x[offset + i] * x[offset + i];
    // On a tie the earlier frame stays, which discards less.
    if (sum < quietest) {
      quietest = sum;
      cut = offset;
    }
  }
  drop_pending_front(pending, cut);
}

void PlaybackGate::decide(PendingSpeech pending, double device_s) {
  const double now = now_s();
  // Waiting for a pause takes the whole pass; hold and arming state are not evaluated until it
  // ends.
  if (hold_until_pause_) {
    wait_for_pause(pending);
    return;
  }

  const double pending_s = pending.unconsumed_seconds();
  if (play_all_) {
    low_since_.reset();
    holding_ = false;
  } else if (!weak_ && !holding_ && !armed_) {
    low_since_.reset();
  } else if (first_arrival_) {
    const double ratio = arrival_ratio(arrivals_, now, tuning_.window_s);
    const double elapsed = now - *first_arrival_;
    if (holding_) {
      // The flags are changed as if the hold were over, then put back below if there is no place
      // to resume.
      if (ratio >= 1.0 && pending_s >= tuning_.release_pending_s) {
        holding_ = false;
        low_since_.reset();
        steady_since_.reset();
        armed_ = true;
        if (auto cut = find_cut_point(tuning_.keep_s, pending.unconsumed_samples(), device_s)) {
          drop_pending_front(pending, *cut);
          return;
        }
        // The flags are set directly, not through set_holding(), so holding_since_ survives and
        // the maximum hold still runs from the original entry. With the default tuning this is
        // true whenever no cut was found, since 1.5 s pending already exceeds the 1 s to keep.
        if (pending_s + device_s > tuning_.keep_s) {
          // No onset to resume at yet: the same hold goes on.
          holding_ = true;
          armed_ = false;
        }
      }
      if (holding_ && now - holding_since_ >= tuning_.max_hold_s) {
        release_after_max_hold(pending, device_s, ratio);
        return;
      }
    } else {
      bool disarmed = false;
      if (weak_) {
        // The ratio divides by the full window, so early on it reads too low: 1 s of real-time
        // speech gives 1 / 2.5 = 0.4. Hence the wait for one window after the first arrival.
        const bool low = elapsed >= tuning_.window_s && ratio < tuning_.ratio_low && pending_s < tuning_.low_pending_s;
        if (!low) {
          low_since_.reset();
        } else if (!low_since_) {
          low_since_ = now;
        }
      } else {
        low_since_.reset();
        // On a healthy link, slow arrivals with little queued leave no backlog to catch up on.
        if (pending_s <= tuning_.keep_s && ratio < tuning_.ratio_low) {
          armed_ = false;
          steady_since_.reset();
          disarmed = true;
        }
      }
      if (armed_ && !disarmed) {
        // Disarming needs the ratio to stay in this band for a whole window; leaving it restarts
        // the timing.
        if (ratio >= 0.85 && ratio <= 1.15) {
          if (!steady_since_) steady_since_ = now;
          if (pending_s <= tuning_.release_pending_s && now - *steady_since_ >= tuning_.window_s) armed_ = false;
        } else {
          steady_since_.reset();
        }
      }
    }
  }

  if (holding_) {
    // Measured between signals, not up to now, so a hold is abandoned only once a later healthy
    // signal has arrived.
    const double span = healthy_count_ >= tuning_.healthy_signals && healthy_first_ && healthy_last_
                            ? std::min(now, *healthy_last_) - *healthy_first_
                            : 0.0;
    if (span >= tuning_.healthy_span_s) {
      // The link has recovered: abandon the hold and everything queued, and
      // resume at the next pause in new audio.
      holding_ = false;
      armed_ = false;
      low_since_.reset();
      steady_since_.reset();
      const auto all = pending.samples.samples();
      std::size_t quiet_at_end = 0;
      for (std::size_t end = all.size(); end >= kQuietFrameSamples && quiet_at_end < kPauseFrames; end -= kQuietFrameSamples) {
        if (!is_quiet_frame(all.data() + end - kQuietFrameSamples)) break;
        ++quiet_at_end;
      }
      const bool had_pending = !all.empty();
      // Must come before the clear, because the unconsumed count is derived from the buffer.
      consume(pending.unconsumed());
      pending.samples.clear();
      pending.tempo.reset();
      hold_until_pause_ = had_pending && quiet_at_end < kPauseFrames;
      // Quiet at the end of the discarded audio counts toward the pause: after two quiet frames,
      // one more in new audio completes it.
      quiet_frames_ = quiet_at_end;
      waited_samples_ = 0;
    }
  } else if (since(low_since_, now) >= kLowSpellSeconds) {
    // With audio still in both the device and pending, entry is left to before_block(), which can
    // stop at a pause.
    if (device_s <= 0.0 || pending.unconsumed() == 0) set_holding(true, now);
  }
}

BlockPlan PlaybackGate::before_block(PendingSpeech pending, double device_s) {
  if (holding_ || hold_until_pause_) return {.produce = false};
  const double now = now_s();
  if (since(low_since_, now) >= kLowSpellSeconds) {
    const auto q = find_quiet_run(pending.unconsumed_samples());
    // No pause is near, so the block plays without a limit and the search repeats before the next
    // one.
    if (!q) return {};
    if (*q == 0) {
      set_holding(true, now);
      return {.produce = false};
    }
    // Stops the block where the pause begins, so that a later call finds the quiet at offset 0 and
    // holds there.
    return {.produce = true, .visible = *q};
  }
  if (armed_ && !play_all_) {
    const auto q = find_quiet_run(pending.unconsumed_samples());
    // A cut needs both a pause close ahead to leave from and an onset to land on; otherwise
    // playback goes on uncut.
    if (q && trim_check(pending.unconsumed_samples(), device_s)) {
      if (*q > 0) return {.produce = true, .visible = *q};
      if (auto cut = trim_check(pending.unconsumed_samples(), device_s)) drop_pending_front(pending, *cut);
      return {.produce = !holding_};
    }
  }
  return {};
}

}  // namespace omvi::audio::playback
