/*
 * Subtracts from each chunk, in place, the scaled copy of the reference that best explains it. One
 * least-squares gain serves the whole chunk; when that fit leaves too much behind, a trimmed mean
 * of sub-block gains replaces it and is smoothed through gain_, the only state carried between
 * calls. Silent or weakly correlated chunks leave early, peak-limited but otherwise untouched.
 */
#include "audio/aec/residual_echo_suppressor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace omvi::audio::aec {
namespace {

constexpr double kSilenceRms = 1e-4;
constexpr double kSubBlockSilence = 1e-8;
constexpr double kDivisionFloor = 1e-6;
constexpr double kMinCorrelation = 0.12;
constexpr double kGainLimit = 1.25;
constexpr double kResidualRatioForSubBlocks = 0.08;
constexpr float kSmoothing = 0.12f;
constexpr std::size_t kNumSubBlocks = 8;
constexpr std::size_t kMinSubBlockPairs = 3;
// Sub-blocks are n / 8 long (at least 1), so a chunk has at most 15 of them (n = 15).
constexpr std::size_t kMaxSubBlocks = 2 * kNumSubBlocks - 1;

struct SubBlockGain {
  double gain;
  double weight;
};

double clamp_gain(double g) { return std::clamp(g, -kGainLimit, kGainLimit); }

}  // namespace

// `r` must hold at least y.size() samples, since both are read with the same index.
void ResidualEchoSuppressor::process(std::span<float> y, std::span<const float> r) {
  const std::size_t n = y.size();
  if (n == 0) return;

  // 1. Peak limit.
  float peak = 0.0f;
  for (float v : y) peak = std::max(peak, std::fabs(v));
  if (peak > 1.0f) {
    const float scale = 0.99f / peak;
    for (float& v : y) v *= scale;
  }

  // 2.-4. Levels and correlation of the whole chunk.
  double syy = 0.0, srr = 0.0, syr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    syy += double(y[i]) * y[i];
    srr += double(r[i]) * r[i];
    syr += double(y[i]) * r[i];
  }
  const double rms_y = std::sqrt(syy / n);
  const double rms_r = std::sqrt(srr / n);
  // Returning here or below leaves gain_ as it was, so the next active chunk smooths from the last
  // one that got through.
  if (rms_r < kSilenceRms || rms_y < kSilenceRms) return;
  const double correlation = std::fabs(syr) / std::max(std::sqrt(syy * srr), kDivisionFloor);
  if (correlation < kMinCorrelation) return;

  // 5.-6. Chunk gain and the part of the output the reference does not explain.
  double g = clamp_gain(syr / std::max(srr, kDivisionFloor));
  // Rounding can push the difference just below zero, which would make the square root NaN.
  // Without the floors q is sqrt(1 - correlation^2), so 0.08 is passed once correlation drops
  // below about 0.997.
  const double unexplained = std::max(syy - syr * syr / std::max(srr, kDivisionFloor), 0.0);
  const double q = std::sqrt(unexplained / n) / std::max(rms_y, kDivisionFloor);

  // 7. A partly explained output: a robust gain from sub-blocks.
  if (q > kResidualRatioForSubBlocks) {
    const std::size_t len = std::max<std::size_t>(n / kNumSubBlocks, 1);
    std::array<SubBlockGain, kMaxSubBlocks> pairs;
    std::size_t count = 0;
    for (std::size_t begin = 0; begin < n; begin += len) {
      const std::size_t end = std::min(begin + len, n);
      double ey = 0.0, er = 0.0, eyr = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        ey += double(y[i]) * y[i];
        er += double(r[i]) * r[i];
        eyr += double(y[i]) * r[i];
      }
      if (ey > kSubBlockSilence && er > kSubBlockSilence &&
          std::fabs(eyr) / std::max(std::sqrt(er * ey), kDivisionFloor) >= kMinCorrelation) {
        pairs[count++] = {clamp_gain(eyr / std::max(er, kDivisionFloor)), er};
      }
    }
    if (count >= kMinSubBlockPairs) {
      std::sort(pairs.begin(), pairs.begin() + count,
                [](const SubBlockGain& a, const SubBlockGain& b) { return a.gain < b.gain; });
      // Drops outliers at both ends: none for 3 to 5 pairs, one each side for 6 to 11, two for 12
      // to 15.
      const std::size_t trim = count / 6;
      double w = 0.0, gw = 0.0;
      for (std::size_t i = trim; i < count - trim; ++i) {
        w += pairs[i].weight;
        gw += pairs[i].gain * pairs[i].weight;
      }
      if (w > kSubBlockSilence) g = clamp_gain(gw / w);
    }
  }

  // 8.-9. Smooth; the smoothed gain is used only for partly explained outputs.
  const float chunk_gain = static_cast<float>(g);
  // With 0.5 stored and a chunk gain of 1.0 this gives 0.56.
  const float smoothed = gain_.present ? gain_.gain + (chunk_gain - gain_.gain) * kSmoothing : chunk_gain;
  gain_ = {true, smoothed};
  const float used = q > kResidualRatioForSubBlocks ? smoothed : chunk_gain;

  // 10. Subtract.
  for (std::size_t i = 0; i < n; ++i) y[i] = std::clamp(y[i] - used * r[i], -1.0f, 1.0f);
}

}  // namespace omvi::audio::aec
