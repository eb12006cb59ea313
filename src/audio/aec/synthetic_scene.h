// Synthetic echo scenes at 24 kHz for measuring echo cancellers: speech-like far-end
// and near-end talkers, a loudspeaker-to-microphone path with a delay and an
// exponentially decaying room response, and a microphone noise floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace omvi::audio::aec {

struct Room {
  std::string name;
  std::size_t delay_samples = 0;  // direct path delay after alignment
  double t60_s = 0.2;             // reverberation time of the decaying tail
  double echo_gain_db = -6.0;     // echo level relative to the reference
};

// Three rooms used by the tests, the benchmark and the tuning tool.
std::vector<Room> standard_rooms();
// A headset: the reference never reaches the microphone.
Room headset_room();

enum class SceneKind {
  echo_only,    // far end throughout, no near end
  double_talk,  // far end throughout, near end from `near_begin` on
  near_only,    // near end throughout, silent reference
};

struct SyntheticScene {
  std::vector<float> ref;   // the loudspeaker signal
  std::vector<float> mic;   // echo + near end + noise
  std::vector<float> near;  // the clean near end
  std::size_t near_begin = 0;
  std::size_t eval_begin = 0;  // measurements start here (after convergence)
};

// Scene seeds. Constants and models are chosen on the tuning seeds; tests and
// benchmarks report the measuring seed, which no tuning has seen.
inline constexpr std::uint32_t kTuningSeeds[] = {1, 2, 3};
inline constexpr std::uint32_t kMeasuringSeed = 101;

// `seconds` long; far and near talkers differ in pitch, vowels and rhythm.
SyntheticScene make_scene(SceneKind kind, const Room& room, double seconds = 12.0,
                          std::uint32_t seed = kMeasuringSeed);

// Speech-like test signal with the spectrum of speech: voiced syllables
// (harmonics of a gliding pitch under four formants, falling 6 dB an octave),
// fricatives (noise through one resonance at 3-7.5 kHz, under the vowels'
// level) and pauses. Three quarters of the energy or more lies under 1 kHz,
// 2-5 % at 4-8 kHz and 0.5-2 % above 8 kHz. Active-speech RMS at most -20 dBFS, peaks
// at most -6 dBFS.
std::vector<float> speech_like(std::size_t num_samples, double f0_hz, std::uint32_t seed);

// Echo return loss enhancement: mic energy over output energy from `begin` on.
double erle_db(std::span<const float> mic, std::span<const float> out, std::size_t begin);
// Scale-invariant signal-to-distortion ratio of `out` against `clean` over
// [begin, end), with `out` later by the best lag in [min_lag, max_lag].
double si_sdr_db(std::span<const float> out, std::span<const float> clean, std::size_t begin, std::size_t end,
                 std::size_t min_lag, std::size_t max_lag);

}  // namespace omvi::audio::aec
