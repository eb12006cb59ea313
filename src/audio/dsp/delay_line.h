// DelayLine: shifts one sample stream by a whole number of samples.
//
// The capture pipeline owns two, one for the microphone and one for the
// loudspeaker reference, and runs every chunk pair through both before echo
// cancellation. Only the stream that leads is delayed: a positive measured lag
// (the microphone hears the reference later) delays the reference, a negative
// one delays the microphone; the other line runs with delay 0 so that its
// history stays current. `Alignment` (alignment.h) says which line gets what.
//
// Behaviour:
//   - The output sample for input x is the sample `delay` places before x in
//     the stream (x itself for delay 0).
//   - Until the line has seen more than `delay` samples, the output is silence
//     (0.0f): a fresh line with delay 100 returns 100 zeros, then the input.
//   - The line keeps the last max_delay + 1 samples whatever the delay, so a
//     later, larger delay takes effect at once from real past samples, with no
//     cross-fade. Delays above max_delay are clamped to it.
//   - Storage is allocated once at construction; process() allocates nothing.
//
// Thread: all methods on the thread that owns the line (the processing thread).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace omvi::audio::dsp {

class DelayLine {
 public:
  explicit DelayLine(std::size_t max_delay_samples);

  // Writes `input` delayed by min(delay_samples, max_delay_samples()) into
  // `output`, which must have the same length and may be `input` itself.
  void process(std::span<const float> input, std::span<float> output, std::size_t delay_samples);

  // The same into a new vector (tools and tests; allocates).
  std::vector<float> process(std::span<const float> input, std::size_t delay_samples);

  // The delay applied by the last process() call, after clamping; 0 before the first.
  std::size_t delay_samples() const { return delay_samples_; }
  std::size_t max_delay_samples() const { return max_delay_samples_; }
  // True once the line holds more samples than its current delay, i.e. its
  // output is real signal rather than the initial silence.
  bool primed() const { return held_ > delay_samples_; }
  // Samples held, at most max_delay_samples() + 1.
  std::size_t size() const { return held_; }

  // Forgets the history: the output is silence again until primed.
  void reset();

 private:
  std::size_t max_delay_samples_;
  std::vector<float> history_;  // ring of max_delay + 1 samples
  std::size_t newest_ = 0;      // index of the newest sample
  std::size_t held_ = 0;
  std::size_t delay_samples_ = 0;
};

// The free form used by the capture pipeline.
inline std::vector<float> delay_line_process(DelayLine& line, std::span<const float> input, std::size_t delay_samples) {
  return line.process(input, delay_samples);
}

}  // namespace omvi::audio::dsp
