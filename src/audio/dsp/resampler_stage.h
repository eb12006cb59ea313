// The stage between a capture ring and fixed-size chunks at the capture rate:
// either a pass-through buffer (rates equal) or a converter driven through a
// ResamplerDriver (input queue → exactly one converter input chunk per call →
// output queue). Samples enter one at a time; chunks leave whole, or short
// only while flushing (a rate change or the end of the source).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio/common/sample_fifo.h"
#include "audio/dsp/polynomial_converter.h"
#include "core/result.h"

namespace omvi::audio::dsp {

struct ResamplerDriver {
  PolynomialConverter converter;
  common::SampleFifo input_queue;
  std::vector<float> input_buffer;   // exactly one converter input chunk before each call
  std::vector<float> output_buffer;  // converter output of one call, output_frames_max() long
  common::SampleFifo output_queue;
  std::size_t output_chunk = 0;
  std::size_t input_chunk = 0;
};

// converter: the converter to drive; output_chunk: size of handed-out chunks;
// input_chunk: sizing hint for the input side.
std::unique_ptr<ResamplerDriver> new_resampler_driver(PolynomialConverter converter, std::size_t output_chunk,
                                                      std::size_t input_chunk);

struct Passthrough {
  common::SampleFifo samples;
};
using ResamplerStage = std::variant<Passthrough, std::unique_ptr<ResamplerDriver>>;

ResamplerStage make_passthrough_stage(std::size_t capacity);

// Runs one converter call on the input buffer; appends its output to the output
// queue. Returns whether it wrote anything.
Result<bool, ResamplerError> resampler_process_chunk(ResamplerDriver& driver);
// Converts every complete input chunk queued.
Result<bool, ResamplerError> resampler_push(ResamplerDriver& driver);
// Converts what is left in the input queue, padded with zeros to one chunk.
Result<bool, ResamplerError> resampler_flush(ResamplerDriver& driver);
// A whole chunk from the stage's output, or, when `partial`, whatever is left.
std::optional<std::vector<float>> resampler_take_chunk(ResamplerStage& stage, std::size_t count, bool partial);
// Installs a converter for a new rate pair, keeping queued output.
void resampler_configure(ResamplerStage& stage, PolynomialConverter converter, std::size_t output_chunk,
                         std::size_t input_chunk);
// Turns the stage into an empty pass-through of the given capacity.
void resampler_set_passthrough(ResamplerStage& stage, std::size_t capacity);

// Appends one input sample to the stage.
inline void resampler_push_sample(ResamplerStage& stage, float sample) {
  if (auto* d = std::get_if<std::unique_ptr<ResamplerDriver>>(&stage)) {
    (*d)->input_queue.push_back(sample);
  } else {
    std::get<Passthrough>(stage).samples.push_back(sample);
  }
}

// Samples ready to be taken.
std::size_t resampler_output_size(const ResamplerStage& stage);

inline ResamplerDriver* driver_of(ResamplerStage& stage) {
  auto* d = std::get_if<std::unique_ptr<ResamplerDriver>>(&stage);
  return d ? d->get() : nullptr;
}

}  // namespace omvi::audio::dsp
