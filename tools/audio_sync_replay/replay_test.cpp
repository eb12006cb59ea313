/*
 * Checks the replay end to end on synthetic pairs whose delay is known beforehand. Each test
 * writes its WAV files into a directory of its own, runs the replay on them, and compares the
 * summary, the printed text and, where asked for, the written pair. The fixture creates that
 * directory before a test and deletes it afterwards.
 */
#include "tools/audio_sync_replay/replay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "audio/common/wav_file.h"
#include "tests/support/test_signals.h"

namespace omvi::tools {
namespace {

namespace fs = std::filesystem;

class AudioSyncReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep tests that run in parallel processes out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("omvi-replay-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::vector<float>& interleaved, int channels, int rate) {
    const fs::path p = dir_ / name;
    auto ok = audio::common::write_wav(p, interleaved, channels, rate, audio::common::WavSampleFormat::float32);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(ok) << ok.error();
    return p;
  }

  fs::path dir_;
};

// A delay of -500 means the microphone hears the sound before the loopback has it, so the
// microphone is the side to be held back, by 500 samples or 20.8 ms.
TEST_F(AudioSyncReplay, LocksOnAPairAtTheAnalysisRateAndWritesItAlignedSampleExactly) {
  const std::size_t n = 24'000 * 8;
  const auto pair = testing::delayed_pair(testing::gaussian_noise(n + 1000, 5), n, -500, 0.5f);
  // The loopback recording is stereo: the tool mixes it down.
  std::vector<float> stereo(2 * n);
  // Both channels carry the same samples, so mixing them down gives the reference back unchanged,
  // as the exact comparison at the end needs.
  for (std::size_t i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = pair.reference[i];

  ReplayOptions options;
  options.mic_wav = write("mic.wav", pair.mic, 1, 24'000);
  options.loopback_wav = write("loopback.wav", stereo, 2, 24'000);
  options.out_prefix = dir_ / "aligned";
  std::ostringstream out;
  const auto summary = run_replay(options, out);
  ASSERT_TRUE(summary) << summary.error();

  EXPECT_EQ(summary->final_state, audio::sync::SyncState::Locked);
  EXPECT_EQ(summary->final_lock, -500);
  EXPECT_EQ(summary->final_alignment, audio::sync::Alignment::delay_mic(500));
  EXPECT_NE(out.str().find("estimate lag=-500"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("alignment: delay_mic(500) (20.8 ms)"), std::string::npos) << out.str();

  const auto mic_out = audio::common::read_wav(dir_ / "aligned-mic.wav");
  const auto speaker_out = audio::common::read_wav(dir_ / "aligned-speaker.wav");
  ASSERT_TRUE(mic_out && speaker_out);
  ASSERT_EQ(mic_out->samples.size(), n);
  ASSERT_EQ(speaker_out->samples.size(), n);
  EXPECT_EQ(mic_out->sample_rate_hz, 24'000);
  std::size_t mismatches = 0;
  // Samples before this point went out under an earlier alignment and need not match.
  for (std::size_t i = summary->final_alignment_from; i < n; ++i) {
    // Exact float comparison works here: no resampling takes place at equal rates, and halving a
    // float of ordinary size does not round. Counting the mismatches gives one failure message
    // instead of one per sample.
    mismatches += mic_out->samples[i] != 0.5f * speaker_out->samples[i];
  }
  EXPECT_EQ(mismatches, 0u);
}

// Halving the rate halves both the length, 336,000 to 168,000 samples, and the lag. The lag is
// positive this time, so the speaker side is delayed.
TEST_F(AudioSyncReplay, ResamplesRecordingsAtAnotherRate) {
  // 48 kHz recordings with the echo 6,000 samples (125 ms) late: 3,000 at 24 kHz.
  const std::size_t n = 48'000 * 7;
  const auto pair = testing::delayed_pair(testing::speech_like(n + 12'000, 6, 48'000), n, 6000, 0.3f);
  ReplayOptions options;
  options.mic_wav = write("mic48.wav", pair.mic, 1, 48'000);
  options.loopback_wav = write("loopback48.wav", pair.reference, 1, 48'000);
  std::ostringstream out;
  const auto summary = run_replay(options, out);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->num_samples, n / 2);
  EXPECT_EQ(summary->final_lock, 3000) << out.str();
  EXPECT_EQ(summary->final_alignment, audio::sync::Alignment::delay_speaker(3000));
  // No output prefix was set, so the run must not leave an aligned pair behind.
  EXPECT_FALSE(fs::exists(dir_ / "aligned-mic.wav"));
}

TEST_F(AudioSyncReplay, ReportsUnreadableInputAndBadOptions) {
  const fs::path good = write("good.wav", std::vector<float>(24'000, 0.1f), 1, 24'000);
  // The stream that fills this file is a temporary, so the text is flushed and the file closed
  // before the replay opens it.
  const fs::path junk = dir_ / "junk.wav";
  { std::ofstream(junk) << "not a wave file"; }
  // `message` is a fragment the error has to contain; for the file cases it proves that the right
  // input is blamed. The rate case uses two readable files, so only the rate can be the cause.
  struct Case {
    const char* name;
    fs::path mic;
    fs::path loopback;
    std::uint32_t rate;
    const char* message;
  };
  const Case cases[] = {
      {"missing microphone", dir_ / "none.wav", good, 24'000, "microphone"},
      {"loopback not a WAV", good, junk, 24'000, "loopback"},
      {"analysis rate too low", good, good, 10, "analysis rate"},
  };
  for (const auto& c : cases) {
    ReplayOptions options;
    options.mic_wav = c.mic;
    options.loopback_wav = c.loopback;
    options.sample_rate_hz = c.rate;
    std::ostringstream out;
    const auto summary = run_replay(options, out);
    // Stops the test here if the replay succeeded, as there would be no error to read on the next
    // line.
    ASSERT_FALSE(summary) << c.name;
    EXPECT_NE(summary.error().find(c.message), std::string::npos) << c.name << ": " << summary.error();
  }
}

}  // namespace
}  // namespace omvi::tools
