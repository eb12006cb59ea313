// The delay estimator on real recordings of the echo development set (real
// loopback and microphone of devices in rooms, 16 kHz): it must lock within
// 1 ms of the delay GCC-PHAT finds over each whole recording, within 5 s of
// far-end speech. Skipped where the development set is not present.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "tools/audio_sync_replay/replay.h"

namespace omvi::tools {
namespace {

namespace fs = std::filesystem;

fs::path dev_dir() {
  if (const char* env = std::getenv("OMVI_AEC_DEV_DIR"); env && *env) return env;
  return fs::path(OMVI_SOURCE_DIR) / ".." / "shared" / "aec-dev";
}

TEST(DevSetDelay, LocksWithinAMillisecondOfTheWholeRecordingDelay) {
  const fs::path dir = dev_dir() / "real" / "farend_singletalk";
  if (!fs::exists(dir)) GTEST_SKIP() << "no development set at " << dir;
  struct Case {
    const char* id;
    double whole_file_ms;  // GCC-PHAT over the whole recording at 16 kHz
  };
  const Case cases[] = {
      {"0B-YT4LIh065RzVmiPgHlQ", 131.7},  // band-limited: locked at lag 0 before
      {"-F_i0kRG60K7CWKk9MSesQ", 89.4},
      {"-mqTmWfs7kGysJJu_U6wmw", 37.6},   // several paths within a millisecond
      {"6Sl3R29RXECJ4qJncltPdA", 29.2},   // a microphone under -50 dBFS
      // Paths spread over 20 ms of near-equal peaks that drift by 10 samples
      // over the recording: never locked while every later path was a rival.
      {"2vdSIrhnZ0aramlpfQIsqw", 107.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ReplayOptions options;
    options.mic_wav = dir / (std::string(c.id) + "_farend_singletalk_mic.wav");
    options.loopback_wav = dir / (std::string(c.id) + "_farend_singletalk_lpb.wav");
    std::ostringstream log;
    const auto summary = run_replay(options, log);
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_TRUE(summary->final_lock) << log.str();
    EXPECT_NEAR(static_cast<double>(*summary->final_lock) / 24.0, c.whole_file_ms, 1.0) << log.str();
    // The first lock line comes within 5 s (every file starts with far-end speech).
    const std::string text = log.str();
    const auto first_lock = text.find("alignment: delay_");
    ASSERT_NE(first_lock, std::string::npos);
    const auto from = text.find("from sample ", first_lock);
    ASSERT_NE(from, std::string::npos);
    EXPECT_LE(std::stod(text.substr(from + 12)), 5.0 * 24'000);
  }
}

}  // namespace
}  // namespace omvi::tools
