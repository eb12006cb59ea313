#include "audio/dsp/polynomial_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace omvi::audio::dsp {
namespace {

TEST(PolynomialConverterTest, RefusesRatiosNotAboveZero) {
  EXPECT_FALSE(new_polynomial_converter(0.0, 480));
  EXPECT_FALSE(new_polynomial_converter(-1.0, 480));
  EXPECT_FALSE(new_polynomial_converter(std::nan(""), 480));
  auto c = new_polynomial_converter(0.5, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->input_frames_next(), 1u) << "chunk raised to 1";
}

TEST(PolynomialConverterTest, SizesAndSizeErrors) {
  auto c = new_polynomial_converter(24000.0 / 48000.0, 480);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->input_frames_next(), 480u);
  EXPECT_EQ(c->output_frames_max(), 490u);
  std::vector<float> in(480), out(490);
  EXPECT_FALSE(c->process(std::span<const float>(in).first(479), out));
  EXPECT_FALSE(c->process(in, std::span<float>(out).first(489)));
  auto n = c->process(in, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 239u) << "two samples of look-ahead held back";
  EXPECT_EQ(*c->process(in, out), 240u);
}

// Each output sample k must be the input signal at time k / ratio: the
// converter has no delay, and a cubic through four points follows a band-limited
// tone closely.
TEST(PolynomialConverterTest, FollowsAToneWithoutDelay) {
  struct Case {
    double in_rate, out_rate, freq, max_error;
  };
  for (const Case& k : {Case{48000, 24000, 1000, 1e-4}, Case{44100, 24000, 1000, 1e-4}, Case{24000, 48000, 440, 1e-5},
                        Case{16000, 24000, 300, 1e-5}}) {
    SCOPED_TRACE(k.in_rate);
    const double ratio = k.out_rate / k.in_rate;
    auto c = new_polynomial_converter(ratio, 480);
    ASSERT_TRUE(c);
    std::vector<float> in(480), out(c->output_frames_max()), all;
    for (int block = 0; block < 100; ++block) {
      for (int i = 0; i < 480; ++i)
        in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * k.freq * (block * 480 + i) / k.in_rate));
      auto n = c->process(in, out);
      ASSERT_TRUE(n);
      all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // All but the two held-back input samples have come out.
    EXPECT_NEAR(static_cast<double>(all.size()), (48000 - 2) * ratio, 1.0);
    double worst = 0;
    // The first few outputs see the zeros before the start of the input.
    for (std::size_t j = 8; j < all.size(); ++j) {
      const double expect = 0.5 * std::sin(2 * std::numbers::pi * k.freq * (j / ratio) / k.in_rate);
      worst = std::max(worst, std::abs(all[j] - expect));
    }
    EXPECT_LT(worst, k.max_error);
    EXPECT_EQ(c->delay(), 0.0);
  }
}

}  // namespace
}  // namespace omvi::audio::dsp
