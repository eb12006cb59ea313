// Errors of the echo canceller.
#pragma once

#include <string>

namespace omvi::audio::aec {

enum class AecErrorKind {
  model_invalid,       // a model cannot be loaded or does not have the expected interface
  missing_output,      // a model lacks "Identity" or "Identity_1"
  output_size,         // an output holds another number of values than expected
  inference_failed,    // ONNX Runtime failed a run
  non_finite_output,   // a model returned NaN or infinity
  chunk_too_long,      // the output span is shorter than the chunk
};

struct AecError {
  AecErrorKind kind = AecErrorKind::inference_failed;
  std::string message;
};

const char* to_string(AecErrorKind kind);

}  // namespace omvi::audio::aec
