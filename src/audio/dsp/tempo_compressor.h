// Time compression of queued speech without a change of pitch: a WSOLA
// (waveform-similarity overlap-add) stage with a 720-sample raised-cosine window
// and a 360-sample hop at 24 kHz, speeds from 1.0 to 1.3, and a plain copy
// whenever no compression is needed.
//
// It works in place on the caller's pending samples: produce() removes what it
// has consumed from their front. While compressing it keeps a short stretch
// before its read position, so the first consumed() samples of the pending
// samples are already spent. Removing pending samples from outside requires
// reset() first (the next block then starts at the new front).
//
// Output thread of the playback engine.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "audio/common/sample_fifo.h"

namespace omvi::audio::dsp {

class TempoCompressor {
 public:
  static constexpr std::size_t kWindow = 720;
  static constexpr std::size_t kHop = kWindow / 2;
  static constexpr std::size_t kSearch = 120;       // samples either side of the ideal start
  static constexpr std::size_t kSearchStep = 2;     // candidate spacing
  static constexpr std::size_t kScoreStride = 3;    // the similarity reads every third sample
  static constexpr std::size_t kMinStart = 2400;    // 100 ms queued before compression starts
  static constexpr std::size_t kMinAhead = kWindow + kSearch;
  static constexpr double kMaxSpeed = 1.3;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  static_assert(kWindow % kScoreStride == 0 && kSearch % kSearchStep == 0);

  TempoCompressor();

  // The playback speed for `buffered_s` seconds of speech still to be heard:
  // 1.0 below 0.3 s, 1.05 up to 0.8 s, then rising by 0.1 per second to 1.3.
  static double speed_for_buffered(double buffered_s);

  // Appends output samples until `wanted` new ones have been added (the last
  // step may add up to one hop more) or the pending samples are used up.
  // Never reads or consumes past the visible samples.
  // `visible` limits how many not-yet-consumed pending samples this call may
  // read (the rest is set aside for the call). Returns the number added.
  std::size_t produce(common::SampleFifo& pending, double speed, std::vector<float>& out, std::size_t wanted,
                      std::size_t visible = kAll);

  // Pending samples at the front that are already consumed.
  std::size_t consumed() const { return active_ ? next_ : 0; }
  std::size_t unconsumed(const common::SampleFifo& pending) const { return pending.size() - consumed(); }

  bool active() const { return active_; }
  void reset();

 private:
  std::size_t best_offset(const float* x, std::size_t centre);

  std::array<float, kWindow> window_{};
  std::array<float, kHop> overlap_{};
  // Search scratch: every third sample of the reference and of the stretch.
  static constexpr std::size_t kGatheredRow = (2 * kSearch + kWindow) / kScoreStride + 1;
  std::array<float, kWindow / kScoreStride> reference_{};
  std::array<float, kScoreStride * kGatheredRow> gathered_{};
  bool active_ = false;
  std::size_t next_ = 0;
  double ideal_ = 0.0;
};

}  // namespace omvi::audio::dsp
