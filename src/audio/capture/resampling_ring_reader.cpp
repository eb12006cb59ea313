/*
 * Turns the samples of a ring into chunks at the target rate. poll() loops over a fixed order: a
 * waiting rate change first, then finished output, then queued input, and only when these yield
 * nothing does it take one more sample from the ring. The stage passes samples through while
 * source and target rates agree and converts them otherwise. next() is the blocking form, which
 * repeats poll() on a waker of its own.
 */
#include "audio/capture/resampling_ring_reader.h"

namespace omvi::audio::capture {
namespace {

ChunkPoll chunk_item(std::vector<float> samples) {
  return ChunkPoll{ChunkPoll::Kind::chunk, std::move(samples), {}};
}
ChunkPoll error_item(dsp::ResamplerError error) { return ChunkPoll{ChunkPoll::Kind::error, {}, std::move(error)}; }

// Converts every queued input sample, the last partial chunk padded with zeros.
Result<void, dsp::ResamplerError> convert_all_input(dsp::ResamplerStage& stage) {
  dsp::ResamplerDriver* d = dsp::driver_of(stage);
  // A stage without a driver has no input queue to convert.
  if (!d) return {};
  auto r = dsp::resampler_push(*d);
  if (!r) return unexpected(std::move(r).error());
  if (!d->input_queue.empty()) {
    auto f = dsp::resampler_flush(*d);
    if (!f) return unexpected(std::move(f).error());
  }
  return {};
}

}  // namespace

// Both rates start from the source rate, so the first sample is not mistaken for a rate change.
// They are read from stream_ because the parameter has been moved from by then.
ResamplingRingReader::ResamplingRingReader(RingStream stream, dsp::ResamplerStage stage, std::uint32_t target,
                                           std::size_t chunk)
    : stream_(std::move(stream)), stage_(std::move(stage)), chunk_size_(chunk), resampler_chunk_(chunk),
      target_rate_(target), current_rate_(stream_.source_rate_hz), batch_rate_(stream_.source_rate_hz) {}

Result<ResamplingRingReader, dsp::ResamplerError> ResamplingRingReader::create(RingStream stream,
                                                                          std::uint32_t target_rate_hz,
                                                                          std::size_t chunk_size) {
  // A chunk size of 0 is raised to 1.
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  const std::uint32_t source = stream.source_rate_hz;
  if (source == target_rate_hz) {
    return ResamplingRingReader(std::move(stream), dsp::make_passthrough_stage(chunk_size), target_rate_hz, chunk_size);
  }
  if (source == 0) return unexpected(dsp::ResamplerError{"source rate is 0"});
  // The ratio is output over input: 48000 Hz to 24000 Hz gives 0.5.
  auto conv = dsp::new_polynomial_converter(static_cast<double>(target_rate_hz) / source, chunk_size);
  if (!conv) return unexpected(std::move(conv).error());
  dsp::ResamplerStage stage = dsp::new_resampler_driver(std::move(*conv), chunk_size, chunk_size);
  return ResamplingRingReader(std::move(stream), std::move(stage), target_rate_hz, chunk_size);
}

std::uint32_t ResamplingRingReader::rate_now() const {
  return stream_.shared_rate ? stream_.shared_rate->load(std::memory_order_acquire) : stream_.source_rate_hz;
}

ChunkPoll ResamplingRingReader::poll(const common::Waker& waker) {
  for (;;) {
    if (pending_) {
      // A rate change: deliver what the old rate produced, then switch.
      const PendingChange change = *pending_;
      pending_.reset();
      if (auto r = convert_all_input(stage_); !r) return error_item(std::move(r).error());
      if (dsp::resampler_output_size(stage_) > 0) {
        auto chunk = dsp::resampler_take_chunk(stage_, chunk_size_, true);
        // Put back while old output remains, so later polls return to this branch. With 700
        // samples left and chunks of 480, they deliver 480, then 220, and then the switch happens.
        pending_ = change;
        return chunk_item(std::move(*chunk));
      }
      if (change.rate == target_rate_) {
        dsp::resampler_set_passthrough(stage_, chunk_size_);
      } else {
        // A new rate of 0 is passed on as ratio 0.0 to avoid the division.
        auto conv = dsp::new_polynomial_converter(
            change.rate == 0 ? 0.0 : static_cast<double>(target_rate_) / change.rate,
            std::max<std::size_t>(resampler_chunk_, 1));
        if (!conv) return error_item(std::move(conv).error());
        dsp::resampler_configure(stage_, std::move(*conv), chunk_size_, resampler_chunk_);
      }
      current_rate_ = change.rate;
      // The sample that revealed the change belongs to the new rate, so it enters only after the
      // stage has been switched.
      dsp::resampler_push_sample(stage_, change.sample);
      continue;
    }

    // A short chunk is accepted only once the ring has ended; until then a partial one waits for
    // more samples.
    if (auto chunk = dsp::resampler_take_chunk(stage_, chunk_size_, ended_)) return chunk_item(std::move(*chunk));
    if (ended_) return ChunkPoll{ChunkPoll::Kind::end, {}, {}};
    if (dsp::ResamplerDriver* d = dsp::driver_of(stage_)) {
      auto r = dsp::resampler_push(*d);
      if (!r) return error_item(std::move(r).error());
      // Input was converted, so look for a finished chunk before reading more.
      if (*r) continue;
    }

    if (!stream_.reader.has_sample()) {
      switch (stream_.reader.fill(waker)) {
        case RingFill::pending: return ChunkPoll{};
        case RingFill::ended:
          // The rest is converted before `ended_` is set, so the following rounds hand out that
          // tail before reporting the end.
          if (auto r = convert_all_input(stage_); !r) return error_item(std::move(r).error());
          ended_ = true;
          continue;
        // The rate is read once per batch, so all samples of one fill are treated alike.
        case RingFill::data: batch_rate_ = rate_now(); break;
      }
    }
    const float sample = stream_.reader.next_sample();
    if (batch_rate_ != current_rate_) {
      // The sample is parked with its rate, since pushing it now would convert it at the old
      // ratio.
      pending_ = PendingChange{sample, batch_rate_};
      continue;
    }
    dsp::resampler_push_sample(stage_, sample);
  }
}

ChunkPoll ResamplingRingReader::next(std::chrono::steady_clock::time_point deadline) {
  if (!blocking_waker_) blocking_waker_ = std::make_shared<common::SemaphoreWaker>();
  for (;;) {
    ChunkPoll item = poll(blocking_waker_);
    if (item.kind != ChunkPoll::Kind::pending) return item;
    // A wake only means that polling is worthwhile, hence the loop. At the deadline the pending
    // item is returned; even a deadline already past gets one poll.
    if (!blocking_waker_->wait_until(deadline)) return item;
  }
}

}  // namespace omvi::audio::capture
