// Offline replay of the delay estimator on recordings: a microphone WAV and a
// loopback (loudspeaker reference) WAV are brought to the analysis rate, fed
// in chunks as the capture pipeline does, and every analysis is printed with
// the lock state and lag; the pair comes out aligned by the delay lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/sync/alignment.h"
#include "audio/sync/sync_report.h"
#include "core/result.h"

namespace omvi::tools {

struct ReplayOptions {
  std::filesystem::path mic_wav;
  std::filesystem::path loopback_wav;
  // Writes "<prefix>-mic.wav" and "<prefix>-speaker.wav" (mono float at the analysis rate) when set.
  std::optional<std::filesystem::path> out_prefix;
  std::uint32_t sample_rate_hz = 24'000;
  std::size_t chunk_samples = 480;
};

struct ReplaySummary {
  std::size_t num_samples = 0;    // per stream, at the analysis rate
  std::size_t num_analyses = 0;   // reports other than not-ready
  audio::sync::SyncState final_state = audio::sync::SyncState::Searching;
  std::optional<std::int64_t> final_lock;
  audio::sync::Alignment final_alignment;
  std::size_t final_alignment_from = 0;  // first sample processed with the final alignment
  std::uint64_t faults = 0;
};

// Prints one line per analysis and per alignment change to `out`, and a
// summary at the end. Fails with a message when a file cannot be read or
// written or the options are unusable.
Result<ReplaySummary, std::string> run_replay(const ReplayOptions& options, std::ostream& out);

// Converts mono samples between rates with libsoxr (high quality, its own
// delay compensated). Returns the input unchanged when the rates are equal.
Result<std::vector<float>, std::string> resample_mono(const std::vector<float>& in, int from_rate_hz, int to_rate_hz);

}  // namespace omvi::tools
