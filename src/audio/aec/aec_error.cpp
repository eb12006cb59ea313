/*
 * Maps each echo canceller error kind to a static text spelled like its enumerator.
 */
#include "audio/aec/aec_error.h"

namespace omvi::audio::aec {

const char* to_string(AecErrorKind kind) {
  switch (kind) {
    case AecErrorKind::model_invalid: return "model_invalid";
    case AecErrorKind::missing_output: return "missing_output";
    case AecErrorKind::output_size: return "output_size";
    case AecErrorKind::inference_failed: return "inference_failed";
    case AecErrorKind::non_finite_output: return "non_finite_output";
    case AecErrorKind::chunk_too_long: return "chunk_too_long";
  }
  // Reached only by a value outside the enumeration; without a default label compilers can warn of
  // a missing case.
  return "unknown";
}

}  // namespace omvi::audio::aec
