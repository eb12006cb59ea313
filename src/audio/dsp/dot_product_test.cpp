/*
 * Compares the SSE kernel with the scalar one on the same noise, within a tolerance that grows
 * with the length.
 */
#include "audio/dsp/dot_product.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_signals.h"

namespace omvi::audio::dsp {
namespace {

#if defined(__SSE__)
TEST(DotProduct, SseMatchesScalarReferenceForEveryLengthAndAlignment) {
  const auto a = testing::uniform_noise(80, 1, 1.0);
  const auto b = testing::uniform_noise(80, 2, 1.0);
  // Four float offsets cover every position within a 16-byte vector; the sum limit of 72 keeps
  // reads inside the 80 samples.
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t n = 0; n + offset <= 72; ++n) {
      const float ref = dot_product_scalar(a.data() + offset, b.data() + offset, n);
      const float sse = dot_product_sse(a.data() + offset, b.data() + offset, n);
      // Only the order of the additions differs.
      EXPECT_NEAR(sse, ref, 1e-5f * (1.f + static_cast<float>(n))) << "n=" << n << " offset=" << offset;
    }
  }
}
#endif

}  // namespace
}  // namespace omvi::audio::dsp
