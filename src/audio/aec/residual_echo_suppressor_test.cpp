/*
 * Feeds the suppressor made-up chunks whose share of the reference is known, then checks the
 * changed output, the stored gain or both. The chunks are built from fixed seeds and mixed as `y =
 * g * r`, with or without added noise, so the expected gain follows from the mix. The stored gain
 * carries over between calls, so a test that needs the first-chunk behaviour starts with a new
 * object.
 */
#include "audio/aec/residual_echo_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/test_signals.h"

namespace omvi::audio::aec {
namespace {

TEST(ResidualEchoSuppressor, SilentReferenceLeavesTheOutputExceptForPeakLimiting) {
  ResidualEchoSuppressor rs;
  auto y = testing::gaussian_noise(480, 1, 0.1f);
  const auto before = y;
  // Not quite zero: a reference this faint must still count as silent, so that no gain is stored
  // and the samples stay bit for bit the same.
  const std::vector<float> r(480, 1e-5f);
  rs.process(y, r);
  EXPECT_EQ(y, before);
  EXPECT_FALSE(rs.gain().present);
}

TEST(ResidualEchoSuppressor, APeakOfTwoIsScaledTo099) {
  ResidualEchoSuppressor rs;
  auto y = testing::gaussian_noise(480, 2, 0.1f);
  y[17] = 2.0f;
  const auto before = y;
  rs.process(y, std::vector<float>(480, 0.0f));
  EXPECT_FLOAT_EQ(y[17], 0.99f);
  // One factor scales the whole chunk, 0.99 / 2.0 = 0.495, so the samples around the peak keep
  // their proportions.
  EXPECT_NEAR(y[3], before[3] * 0.495f, 1e-7f);
}

TEST(ResidualEchoSuppressor, PureLeftoverEchoIsRemoved) {
  ResidualEchoSuppressor rs;
  const auto r = testing::gaussian_noise(480, 3, 0.2f);
  std::vector<float> y(480);
  for (std::size_t i = 0; i < 480; ++i) y[i] = 0.5f * r[i];
  rs.process(y, r);
  for (float v : y) EXPECT_NEAR(v, 0.0f, 1e-6f);
  EXPECT_NEAR(rs.gain().gain, 0.5f, 1e-6f);
}

TEST(ResidualEchoSuppressor, FewerThanThreeQualifyingSubBlocksUseTheChunkGain) {
  // Reference only in the first two sub-blocks of 60: the chunk gain of step 5 is used.
  ResidualEchoSuppressor rs;
  auto r = testing::gaussian_noise(480, 4, 0.2f);
  std::fill(r.begin() + 120, r.end(), 0.0f);
  auto y = testing::gaussian_noise(480, 5, 0.05f);  // unexplained part: q > 0.08
  for (std::size_t i = 0; i < 120; ++i) y[i] += 0.3f * r[i];
  double syr = 0, srr = 0;
  // The sums must be taken before process(), which overwrites `y`.
  for (std::size_t i = 0; i < 480; ++i) {
    syr += double(y[i]) * r[i];
    srr += double(r[i]) * r[i];
  }
  rs.process(y, r);
  EXPECT_NEAR(rs.gain().gain, syr / srr, 1e-5);
}

TEST(ResidualEchoSuppressor, SmoothingStartsFromTheFirstGainThenMoves12Percent) {
  ResidualEchoSuppressor rs;
  const auto near = testing::gaussian_noise(480, 6, 0.1f);
  const auto chunk = [&](float g, std::uint32_t seed) {
    const auto r = testing::gaussian_noise(480, seed, 0.2f);
    std::vector<float> y(480);
    for (std::size_t i = 0; i < 480; ++i) y[i] = g * r[i] + near[i];
    rs.process(y, r);
  };
  chunk(0.4f, 7);
  ASSERT_TRUE(rs.gain().present);
  const float first = rs.gain().gain;
  EXPECT_NEAR(first, 0.4f, 0.05f);
  // With a first gain of 0.4 the stored gain becomes 0.4 + 0.5 * 0.12 = 0.46.
  chunk(0.9f, 8);
  // The new chunk's robust gain is near 0.9; the stored gain moves 12% of the way.
  EXPECT_NEAR(rs.gain().gain, first + (0.9f - first) * 0.12f, 0.01f);
  rs.reset();
  EXPECT_FALSE(rs.gain().present);
}

TEST(ResidualEchoSuppressor, EveryResultValueLiesInRange) {
  ResidualEchoSuppressor rs;
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    auto y = testing::gaussian_noise(480, seed, 3.0f);
    const auto r = testing::gaussian_noise(480, seed + 100, 3.0f);
    // The negative factor makes the echo inverted, and the level is far above full scale, so
    // limiting and subtraction both have work to do.
    for (std::size_t i = 0; i < 480; ++i) y[i] += -1.2f * r[i];
    rs.process(y, r);
    for (float v : y) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
  }
}

TEST(ResidualEchoSuppressor, ShortChunksUseOneSampleSubBlocks) {
  for (std::size_t n : {1u, 7u, 15u, 17u}) {
    // A new object for each length: no smoothed gain from the last length can blur the exact 0.25.
    ResidualEchoSuppressor rs;
    const auto r = testing::gaussian_noise(n, 9, 0.3f);
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = 0.25f * r[i];
    rs.process(y, r);
    for (float v : y) EXPECT_NEAR(v, 0.0f, 1e-6f) << n;
  }
}

}  // namespace
}  // namespace omvi::audio::aec
