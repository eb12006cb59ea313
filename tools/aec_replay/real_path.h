// The path the capture pipeline runs per microphone/loopback pair, offline: the
// raw pair into the delay estimator, the alignment it locks, and the echo
// canceller on the aligned pair (reset whenever the estimator asks, on every
// alignment change but a small move of the lock). Used by the aec_replay tool
// and the development-set evaluation.
//
// Two other modes help diagnose: a fixed reference delay instead of the
// estimator (the loopback delayed by N samples, negative N advances it), and
// the canceller alone on the raw pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/aec/echo_canceller_model.h"
#include "audio/aec/linear_echo_filter.h"
#include "core/result.h"

namespace omvi::tools {

enum class AlignmentSource {
  estimator,   // the capture pipeline's path
  fixed,       // RealPathOptions::ref_delay_samples
  none,        // the canceller alone on the raw pair
};

struct RealPathOptions {
  AlignmentSource alignment = AlignmentSource::estimator;
  // The canceller's models; the embedded ones when not set (tuning tries others).
  std::shared_ptr<const audio::aec::EchoCancellerModel> model;
  long ref_delay_samples = 0;  // for AlignmentSource::fixed
  bool residual = false;  // the residual stage after the models (off in the program)
  // The linear stage ahead of the models; off when not set, as in the program.
  std::optional<audio::aec::LinearEchoFilterConfig> linear;
};

struct RealPathResult {
  // The canceller's output on the microphone's time line (its latency taken
  // out), as long as the microphone input.
  std::vector<float> cleaned;
  std::uint64_t failed_chunks = 0;
  std::string first_error;  // of the first failed chunk
  // Estimator mode: the first lock, the sample where it was applied, and the final lock.
  std::optional<std::int64_t> first_lock;
  std::optional<std::size_t> first_lock_at_sample;
  std::optional<std::int64_t> final_lock;
  std::size_t alignment_changes = 0;
};

// Runs mono 24 kHz `mic` and `ref` through the path in 480-sample chunks; a
// shorter `ref` is padded with silence. Fails when the canceller cannot be made.
Result<RealPathResult, std::string> run_real_path(std::span<const float> mic, std::span<const float> ref,
                                                  const RealPathOptions& options);

// The delay of the echo over a whole recording pair (GCC-PHAT at the files' own
// rate, no window), in samples at `rate_hz`: the strongest path, and the first
// arrival the delay estimator's peak search takes (an earlier path within its
// echo window that the strongest does not beat by its ratio). Nothing when a
// file cannot be read, the rates differ or nothing correlates.
struct WholeFileDelay {
  double strongest = 0.0;
  double first_arrival = 0.0;
};
std::optional<WholeFileDelay> whole_file_delay(const std::filesystem::path& mic_wav,
                                               const std::filesystem::path& loopback_wav, int rate_hz);

// The first sample of the first `chunk`-sample chunk whose RMS reaches the delay
// estimator's silence gate (where the far end starts to speak); the length when none does.
std::size_t speech_onset(std::span<const float> reference, std::size_t chunk);

// A WAV file mixed to mono and brought to `rate_hz` with libsoxr, trimmed or
// padded to the exact length at that rate; also the file's own rate and length.
struct MonoRecording {
  std::vector<float> samples;
  int file_rate_hz = 0;
  std::size_t file_frames = 0;
};
Result<MonoRecording, std::string> load_mono_recording(const std::filesystem::path& path, int rate_hz);

// The same conversion for samples already in memory.
Result<std::vector<float>, std::string> resample_exact(std::span<const float> in, int from_hz, int to_hz);

}  // namespace omvi::tools
