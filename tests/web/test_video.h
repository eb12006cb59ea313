// The video the player's tests play: WebM with VP8 picture (64 x 64, grey)
// and Opus sound (a 440 Hz tone), written with FFmpeg's libraries at test
// time by the fixture writer the file-source tests use.
#pragma once

#include <filesystem>
#include <string>

#include "audio/file/media_writer_test_support.h"

namespace omvi::testing {

// Empty, or what failed.
inline std::string write_test_video(const std::filesystem::path& path, double seconds) {
  return audio::file::testing::write_media(
      path, "webm", {{.codec = "libvpx"}, {.codec = "libopus", .tone_hz = 440, .sample_rate_hz = 48000, .channels = 2}},
      seconds);
}

}  // namespace omvi::testing
