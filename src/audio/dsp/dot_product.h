// The inner product kernel of the resampler. A scalar reference and an SSE
// variant (part of the x86-64 baseline, so no run-time selection is needed);
// dot_product() is the one to call.
#pragma once

#include <cstddef>

namespace omvi::audio::dsp {

// Any thread. Sums a[i] * b[i] for i < n in f32.
float dot_product_scalar(const float* a, const float* b, std::size_t n);
#if defined(__SSE__)
float dot_product_sse(const float* a, const float* b, std::size_t n);
#endif

inline float dot_product(const float* a, const float* b, std::size_t n) {
#if defined(__SSE__)
  return dot_product_sse(a, b, n);
#else
  return dot_product_scalar(a, b, n);
#endif
}

}  // namespace omvi::audio::dsp
