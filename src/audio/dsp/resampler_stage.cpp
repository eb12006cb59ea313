/*
 * Queues samples around a fixed-size converter so that callers can push and take amounts of their
 * own. Input waits in one queue until a full converter chunk is there, and converted samples wait
 * in a second one until taken. A stage is either such a driver or a passthrough with a single
 * queue. At the end of a stream, push what is complete, flush the remainder, then take with
 * `partial` set.
 */
#include "audio/dsp/resampler_stage.h"

#include <algorithm>

namespace omvi::audio::dsp {

std::unique_ptr<ResamplerDriver> new_resampler_driver(PolynomialConverter converter, std::size_t output_chunk,
                                                      std::size_t input_chunk) {
  const std::size_t c = std::max<std::size_t>(input_chunk, 1);
  // Read before the converter is moved into the driver below.
  const std::size_t max_out = converter.output_frames_max();
  auto d = std::unique_ptr<ResamplerDriver>(new ResamplerDriver{std::move(converter), common::SampleFifo(c), {},
                                                                std::vector<float>(max_out, 0.0f),
                                                                common::SampleFifo(std::max(max_out, output_chunk)),
                                                                output_chunk, input_chunk});
  d->input_buffer.reserve(std::max(c, d->converter.input_frames_next()));
  return d;
}

ResamplerStage make_passthrough_stage(std::size_t capacity) { return Passthrough{common::SampleFifo(capacity)}; }

// Expects input_buffer to hold exactly input_frames_next() samples. True means output was added; a
// call may succeed with none, while the converter fills its look-ahead.
Result<bool, ResamplerError> resampler_process_chunk(ResamplerDriver& d) {
  auto written = d.converter.process(d.input_buffer, d.output_buffer);
  if (!written) return unexpected(std::move(written).error());
  d.output_queue.append(std::span<const float>(d.output_buffer.data(), *written));
  return *written > 0;
}

Result<bool, ResamplerError> resampler_push(ResamplerDriver& d) {
  const std::size_t needed = d.converter.input_frames_next();
  bool produced = false;
  while (d.input_queue.size() >= needed) {
    d.input_buffer.resize(needed);
    // The chunk leaves the queue before conversion, so an error does not put it back.
    d.input_queue.pop_front(d.input_buffer.data(), needed);
    auto r = resampler_process_chunk(d);
    if (!r) return r;
    produced = produced || *r;
  }
  return produced;
}

// Converts a last incomplete chunk by padding it with silence. With 480 needed and 100 left, 380
// zeros follow the real samples. Run resampler_push() first: anything queued beyond one chunk is
// discarded here.
Result<bool, ResamplerError> resampler_flush(ResamplerDriver& d) {
  if (d.input_queue.empty()) return false;
  const std::size_t needed = d.converter.input_frames_next();
  const std::size_t n = std::min(d.input_queue.size(), needed);
  d.input_buffer.resize(n);
  d.input_queue.pop_front(d.input_buffer.data(), n);
  d.input_queue.clear();
  d.input_buffer.resize(needed, 0.0f);
  auto r = resampler_process_chunk(d);
  d.input_buffer.clear();
  return r;
}

// A driver uses its own output_chunk and ignores `count`, which applies to a passthrough. With 700
// samples queued and a chunk of 480, the first call returns 480; the remaining 220 come out only
// with `partial`. A chunk size of 0 yields nothing unless `partial` is set.
std::optional<std::vector<float>> resampler_take_chunk(ResamplerStage& stage, std::size_t count, bool partial) {
  common::SampleFifo* queue = nullptr;
  std::size_t chunk = count;
  if (auto* d = driver_of(stage)) {
    queue = &d->output_queue;
    chunk = d->output_chunk;
  } else {
    queue = &std::get<Passthrough>(stage).samples;
  }
  const std::size_t n = queue->size();
  std::size_t take = 0;
  if (n >= chunk && chunk > 0) {
    take = chunk;
  } else if (partial && n > 0) {
    take = n;
  } else {
    return std::nullopt;
  }
  std::vector<float> out(take);
  queue->pop_front(out.data(), take);
  return out;
}

// An existing driver is reused: waiting input is dropped, but its output queue is not cleared
// here. A passthrough is replaced along with its samples.
void resampler_configure(ResamplerStage& stage, PolynomialConverter converter, std::size_t output_chunk,
                         std::size_t input_chunk) {
  const std::size_t c = std::max<std::size_t>(input_chunk, 1);
  if (auto* d = driver_of(stage)) {
    const std::size_t max_out = converter.output_frames_max();
    d->converter = std::move(converter);
    d->output_chunk = output_chunk;
    d->input_chunk = input_chunk;
    d->input_buffer.clear();
    d->input_buffer.reserve(std::max(c, d->converter.input_frames_next()));
    d->output_buffer.assign(max_out, 0.0f);
    d->output_queue.reserve(std::max(max_out, output_chunk));
    d->input_queue.reserve(c);
    d->input_queue.clear();
    return;
  }
  stage = new_resampler_driver(std::move(converter), output_chunk, input_chunk);
}

// Leaving a driver discards both its queues. A stage already in passthrough is just emptied, and
// `capacity` is not used.
void resampler_set_passthrough(ResamplerStage& stage, std::size_t capacity) {
  if (driver_of(stage)) {
    stage = make_passthrough_stage(capacity);
    return;
  }
  std::get<Passthrough>(stage).samples.clear();
}

// Input still waiting for a full chunk in a driver is not counted.
std::size_t resampler_output_size(const ResamplerStage& stage) {
  if (auto* d = std::get_if<std::unique_ptr<ResamplerDriver>>(&stage)) return (*d)->output_queue.size();
  return std::get<Passthrough>(stage).samples.size();
}

}  // namespace omvi::audio::dsp
