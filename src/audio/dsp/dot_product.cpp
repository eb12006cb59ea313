/*
 * Sums products one by one in the scalar form and in groups of eight, four and one in the SSE
 * form, so rounding may differ slightly between them.
 */
#include "audio/dsp/dot_product.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace omvi::audio::dsp {

float dot_product_scalar(const float* a, const float* b, std::size_t n) {
  float acc = 0.f;
  for (std::size_t i = 0; i < n; ++i) acc += a[i] * b[i];
  return acc;
}

#if defined(__SSE__)
float dot_product_sse(const float* a, const float* b, std::size_t n) {
  // Two independent accumulators hide the latency of the additions.
  __m128 acc0 = _mm_setzero_ps();
  __m128 acc1 = _mm_setzero_ps();
  std::size_t i = 0;
  // For n = 15 this loop takes 8 products, the next block 4 and the scalar tail 3. The unaligned
  // loads accept any float pointer.
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
  }
  if (i + 4 <= n) {
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    i += 4;
  }
  acc0 = _mm_add_ps(acc0, acc1);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc0);
  float acc = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) acc += a[i] * b[i];
  return acc;
}
#endif

}  // namespace omvi::audio::dsp
