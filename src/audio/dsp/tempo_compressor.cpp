#include "audio/dsp/tempo_compressor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "audio/dsp/dot_product.h"

namespace omvi::audio::dsp {

TempoCompressor::TempoCompressor() {
  for (std::size_t i = 0; i < kWindow; ++i) {
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWindow));
  }
}

double TempoCompressor::speed_for_buffered(double buffered_s) {
  if (buffered_s <= 0.8) return buffered_s < 0.3 ? 1.0 : 1.05;
  return std::clamp(1.0 + 0.1 * (buffered_s - 0.3), 1.05, kMaxSpeed);
}

void TempoCompressor::reset() {
  active_ = false;
  next_ = 0;
  ideal_ = 0.0;
}

std::size_t TempoCompressor::best_offset(const float* x, std::size_t centre) {
  // The similarity reads every third sample. Gather those of the reference and
  // of the search stretch (one row per residue modulo 3) so that each candidate
  // is two contiguous dot products.
  const std::size_t first = centre > kSearch ? centre - kSearch : 0;
  const std::size_t last = centre + kSearch;
  constexpr std::size_t kTaps = kWindow / kScoreStride;
  for (std::size_t j = 0; j < kTaps; ++j) reference_[j] = x[next_ + kScoreStride * j];
  const std::size_t stretch = last - first + kWindow;
  for (std::size_t r = 0; r < kScoreStride; ++r) {
    float* row = gathered_.data() + r * kGatheredRow;
    for (std::size_t m = 0; r + kScoreStride * m < stretch; ++m) row[m] = x[first + r + kScoreStride * m];
  }

  std::size_t best = centre;
  float best_score = std::numeric_limits<float>::lowest();
  for (std::size_t k = first; k <= last; k += kSearchStep) {
    const std::size_t off = k - first;
    const float* cand = gathered_.data() + (off % kScoreStride) * kGatheredRow + off / kScoreStride;
    const float cross = dot_product(reference_.data(), cand, kTaps);
    const float energy = dot_product(cand, cand, kTaps);
    const float score = cross / std::sqrt(1e-9f + energy);
    if (score > best_score) {
      best_score = score;
      best = k;
    }
  }
  return best;
}

std::size_t TempoCompressor::produce(common::SampleFifo& pending, double speed, std::vector<float>& out,
                                     std::size_t wanted, std::size_t visible) {
  // End of what this call may read, counted from the front of `pending`.
  std::size_t limit = visible == kAll ? kAll : consumed() + visible;
  auto remove_front = [&](std::size_t n) {
    pending.drop_front(n);
    if (limit != kAll) limit = limit > n ? limit - n : 0;
  };

  std::size_t added = 0;
  while (added < wanted) {
    const float* x = pending.data();
    const std::size_t n = std::min(pending.size(), limit);
    if (!active_) {
      if (speed <= 1.0 || n < kMinStart) {
        const std::size_t c = std::min(wanted - added, n);
        if (c == 0) break;
        out.insert(out.end(), x, x + c);
        remove_front(c);
        added += c;
        continue;
      }
      active_ = true;
      next_ = 0;
      ideal_ = 0.0;
      for (std::size_t i = 0; i < kHop; ++i) overlap_[i] = x[i] * window_[kHop + i];
      continue;
    }

    const auto centre = static_cast<std::size_t>(std::llround(ideal_));
    if (speed <= 1.0 || n < centre + kMinAhead || n < next_ + kWindow) {
      // Finish: the overlap is the falling half of the natural continuation, so
      // adding the continuation's rising half gives the continuation itself.
      // Stopping inside the hop at the end of what is visible is therefore
      // seamless: the rest follows as a plain copy.
      const std::size_t m = std::min(kHop, n > next_ ? n - next_ : 0);
      for (std::size_t i = 0; i < m; ++i) out.push_back(overlap_[i] + x[next_ + i] * window_[i]);
      remove_front(next_ + m);
      added += m;
      active_ = false;
      next_ = 0;
      ideal_ = 0.0;
      continue;
    }

    const std::size_t best = best_offset(x, centre);
    for (std::size_t i = 0; i < kHop; ++i) out.push_back(overlap_[i] + x[best + i] * window_[i]);
    for (std::size_t i = 0; i < kHop; ++i) overlap_[i] = x[best + kHop + i] * window_[kHop + i];
    added += kHop;
    next_ = best + kHop;
    ideal_ += speed * kHop;
    const auto ideal_whole = static_cast<std::int64_t>(ideal_);
    const std::size_t d =
        std::min(static_cast<std::size_t>(std::max<std::int64_t>(ideal_whole - static_cast<std::int64_t>(kSearch), 0)),
                 next_);
    if (d > 0) {
      remove_front(d);
      next_ -= d;
      ideal_ -= static_cast<double>(d);
    }
  }
  return added;
}

}  // namespace omvi::audio::dsp
