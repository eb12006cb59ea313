// Test fixtures written with FFmpeg's own encoders and muxers: lossy audio
// (MP3, AAC in MP4), files with several audio tracks, and files without one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace omvi::audio::file::testing {

struct TrackSpec {
  const char* codec = "aac";  // an FFmpeg encoder name; "mpeg4" makes a video track
  double tone_hz = 440.0;
  int sample_rate_hz = 48000;
  int channels = 2;
  bool default_track = false;
  // When > 0 the tone sounds only for the first `pulse_s` of every
  // `pulse_period_s` (beeps at known times), silence between.
  double pulse_period_s = 0;
  double pulse_s = 0;
};

// Writes `seconds` of each track (a 0.5 amplitude tone, or beeps of it, or
// grey frames for a video track) into `path` with the muxer `format` ("mp3", "mp4", ...).
// Returns an empty string, or what failed.
// `muxer_options` are the muxer's own ("movflags=faststart").
std::string write_media(const std::filesystem::path& path, const char* format, const std::vector<TrackSpec>& tracks,
                        double seconds, const char* muxer_options = nullptr);

}  // namespace omvi::audio::file::testing
