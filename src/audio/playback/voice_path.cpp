/*
 * Carries received voice chunks through a queue, a pending FIFO, tempo compression and resampling
 * into the device ring. A chunk waits in chunks_ until intake() moves it to pending_, from where
 * fill() takes blocks as the gate permits. The gate keeps its own account of arrivals and pending
 * samples, so steps that add, drop or consume samples report to it as well. Until
 * set_device_rate() is called the rate is 0, which gives fill() a target of 0 and makes it write
 * nothing.
 */
#include "audio/playback/voice_path.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/common/stream_format.h"

namespace omvi::audio::playback {

VoicePath::VoicePath(core::Clock& clock) : gate_(clock), pending_(kMaxPendingSamples / 4) {
  block_.reserve(2 * kTempoBlockSamples + dsp::TempoCompressor::kWindow);
}

void VoicePath::set_device_rate(std::uint32_t rate_hz) {
  rate_ = rate_hz;
  resampler_.emplace(kVoiceRate, rate_hz);
  resampled_.reserve(rate_hz);
}

void VoicePath::take(std::vector<float> samples, core::Clock::time_point sent_at) {
  gate_.record_arrival(sent_at, samples.size());
  chunks_.push_back(std::move(samples));
}

double VoicePath::ring_seconds(const VoiceRing& ring) const {
  return rate_ == 0 ? 0.0 : static_cast<double>(ring.size()) / static_cast<double>(rate_);
}

std::size_t VoicePath::queued_samples() const {
  std::size_t n = tempo_.unconsumed(pending_);
  for (const auto& c : chunks_) n += c.size();
  return n;
}

void VoicePath::intake(double device_seconds) {
  const double buffered = static_cast<double>(queued_samples()) / kVoiceRate + device_seconds;
  while (!chunks_.empty()) {
    std::vector<float> chunk = std::move(chunks_.front());
    chunks_.pop_front();
    // Taken before either `continue`, so that a dropped or empty chunk still uses up the arrival
    // that take() recorded for it.
    const double arrival = gate_.take_arrival_time();
    double sum = 0.0;
    for (float& x : chunk) {
      // One NaN left in would make the RMS NaN, and the comparison below would then treat the
      // chunk as speech.
      if (!std::isfinite(x)) x = 0.f;
      sum += static_cast<double>(x) * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(chunk.size(), 1)));
    if (rms < kSilentChunkRms) {
      silence_s_ += static_cast<double>(chunk.size()) / kVoiceRate;
      // With over 0.8 s buffered, silent chunks of 0.05 s bring the run to 0.05, 0.10 and 0.15 s:
      // two are kept and the third is dropped.
      if (buffered > kSilenceDropBufferedSeconds && silence_s_ > kSilenceKeepSeconds) continue;
    } else {
      silence_s_ = 0.0;
    }
    if (chunk.empty()) continue;
    pending_.append(chunk);
    gate_.add_pending_chunk(arrival, chunk.size());
  }
  // Past the cap the whole backlog goes, not just the excess.
  if (tempo_.unconsumed(pending_) > kMaxPendingSamples) {
    const std::size_t n = tempo_.unconsumed(pending_);
    gate_.drop_pending_front(pending(), n);
    pending_.clear();
    tempo_.reset();
  }
}

void VoicePath::decide(double device_seconds) { gate_.decide(pending(), device_seconds); }

void VoicePath::fill(VoiceRing& ring) {
  const std::size_t target = rate_ / 10;
  while (ring.size() < target && tempo_.unconsumed(pending_) > 0) {
    const BlockPlan plan = gate_.before_block(pending(), ring_seconds(ring));
    if (!plan.produce) break;
    const double buffered = static_cast<double>(tempo_.unconsumed(pending_)) / kVoiceRate + ring_seconds(ring);
    const double speed = dsp::TempoCompressor::speed_for_buffered(buffered);
    const std::size_t before = tempo_.unconsumed(pending_);
    block_.clear();
    tempo_.produce(pending_, speed, block_, kTempoBlockSamples, plan.visible);
    const std::size_t after = tempo_.unconsumed(pending_);
    const std::size_t consumed = before > after ? before - after : 0;
    gate_.consume(consumed);
    // A block that neither consumed nor produced anything would repeat forever.
    if (block_.empty() && consumed == 0) break;
    resampled_.clear();
    resampler_->push(block_, resampled_);
    ring.write(resampled_);
  }
}

void VoicePath::reset() {
  chunks_.clear();
  pending_.clear();
  tempo_.reset();
  reset_converter();
  silence_s_ = 0.0;
  gate_.reset();
}

void VoicePath::drain_converter(std::vector<float>& out) {
  if (resampler_) resampler_->drain(out);
}

void VoicePath::reset_converter() {
  if (resampler_) resampler_->reset();
}

}  // namespace omvi::audio::playback
