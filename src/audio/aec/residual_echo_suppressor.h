// The residual echo suppressor: runs on each whole output chunk of the two model stages.
// It limits the peak, measures how much of the reference is still present in the
// output and subtracts a scaled copy of it. The reference it is given must be aligned
// with the output sample for sample (EchoCanceller delays it by its latency).
#pragma once

#include <span>

namespace omvi::audio::aec {

// The smoothed subtraction gain, carried from chunk to chunk.
struct ResidualGain {
  bool present = false;
  float gain = 0.0f;
};

class ResidualEchoSuppressor {
 public:
  // Audio thread. `y` (the output chunk) is changed in place; `r` has at least
  // y.size() samples. Cannot fail: every result value lies in [-1, 1] and every
  // division has a floor. Allocates nothing.
  void process(std::span<float> y, std::span<const float> r);

  // Audio thread.
  void reset() { gain_ = {}; }
  const ResidualGain& gain() const { return gain_; }

 private:
  ResidualGain gain_;
};

}  // namespace omvi::audio::aec
