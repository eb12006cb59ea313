// The replay tool on real WAV files at other rates than the canceller's.
#include <gtest/gtest.h>
#include <soxr.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/aec/synthetic_scene.h"
#include "audio/common/wav_file.h"

namespace omvi::audio::aec {
namespace {

namespace fs = std::filesystem;

std::vector<float> resample(const std::vector<float>& in, double from, double to) {
  // Rounds to the nearest sample: 192000 samples at 24000 Hz become 352800 at 44100 Hz.
  std::vector<float> out(static_cast<std::size_t>(std::llround(in.size() * to / from)));
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  EXPECT_EQ(soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, nullptr, nullptr),
            nullptr);
  return out;
}

int run_tool(const std::string& args) {
  const int status = std::system((std::string(AEC_REPLAY_BIN) + " " + args + " >/dev/null 2>&1").c_str());
  // A tool killed by a signal gives -1, which matches none of the exit codes expected below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double energy(const std::vector<float>& v, std::size_t begin) {
  double e = 0;
  for (std::size_t i = begin; i < v.size(); ++i) e += double(v[i]) * v[i];
  return e;
}

class AecReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("aec_replay_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The microphone holds no near-end talker, so a drop in its energy can be read as echo
    // removed.
    const auto scene = make_scene(SceneKind::echo_only, standard_rooms()[1], 8.0);
    mic48_ = resample(scene.mic, 24000, 48000);
    const auto ref44 = resample(scene.ref, 24000, 44100);
    std::vector<float> stereo;
    // Each sample goes in twice, as interleaved left and right, so the two channels are identical.
    for (float v : ref44) stereo.insert(stereo.end(), {v, v});
    ASSERT_TRUE(audio::common::write_wav(dir_ / "mic.wav", mic48_, 1, 48000, audio::common::WavSampleFormat::float32));
    ASSERT_TRUE(audio::common::write_wav(dir_ / "loop.wav", stereo, 2, 44100, audio::common::WavSampleFormat::float32));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Echo removed in dB over the last 4 s, and the output's rate and length.
  double removed_db(const std::string& options) {
    const auto out_path = dir_ / "out.wav";
    EXPECT_EQ(run_tool(options + " " + (dir_ / "mic.wav").string() + " " + (dir_ / "loop.wav").string() + " " +
                       out_path.string()),
              0);
    auto out = audio::common::read_wav(out_path);
    EXPECT_TRUE(out);
    // EXPECT_TRUE doesn't stop the function; 0 dB then also fails the caller's 15 dB bounds.
    if (!out) return 0.0;
    EXPECT_EQ(out->sample_rate_hz, 48000);
    EXPECT_EQ(out->num_channels, 1);
    EXPECT_EQ(out->num_frames(), mic48_.size());
    // Of the 8 s (384000 samples) the first 192000 are left out, which gives the canceller time to
    // adapt. A scene under 4 s would wrap this unsigned subtraction.
    const std::size_t begin = mic48_.size() - 4 * 48000;
    // A hundredth of the energy left gives 20 dB; the small term keeps an all-zero output from
    // dividing by zero.
    return 10.0 * std::log10(energy(mic48_, begin) / (energy(out->samples, begin) + 1e-12));
  }

  fs::path dir_;
  std::vector<float> mic48_;
};

TEST_F(AecReplay, CleansARecordingAtItsOwnRate) {
  // Also the baseline for the late reference below: if this run removes 20 dB, that one must stay
  // under 14 dB.
  const double without_residual = removed_db("");
  const double with_residual = removed_db("--residual");
  EXPECT_GT(with_residual, 15.0);
  EXPECT_GT(without_residual, 15.0);
  // A reference 200 ms late no longer lines up with the echo.
  EXPECT_LT(removed_db("--ref-delay 4800"), without_residual - 6.0);
}

TEST_F(AecReplay, RejectsBadArgumentsAndMissingFiles) {
  EXPECT_EQ(run_tool(""), 2);
  // None of these WAV files is created here, so 2 rather than 1 shows that the arguments are
  // rejected before a missing file is reported.
  EXPECT_EQ(run_tool("--ref-delay x a.wav b.wav c.wav"), 2);
  EXPECT_EQ(run_tool("--bogus a.wav b.wav c.wav"), 2);
  EXPECT_EQ(run_tool((dir_ / "none.wav").string() + " " + (dir_ / "loop.wav").string() + " " +
                     (dir_ / "out.wav").string()),
            1);
  // The directory is removed after each test, so an output file here could only come from the
  // failed runs above.
  EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
}

}  // namespace
}  // namespace omvi::audio::aec
