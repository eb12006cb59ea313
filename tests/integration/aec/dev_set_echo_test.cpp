// Echo removal on real recordings, through the capture pipeline's path (delay
// estimator, alignment, echo canceller with the embedded models): part of the echo
// development set, so that it runs in well under a minute. The bounds sit a few dB
// under what bench/aec/aec_dev_eval measured for the files that the canceller
// handles today; they guard the path against regressions, not the targets the
// canceller still misses on the rest of the set. Skipped where the development
// set is not present.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/aec/aec_constants.h"
#include "audio/aec/synthetic_scene.h"
#include "tools/aec_replay/real_path.h"

namespace omvi::tools {
namespace {

namespace fs = std::filesystem;
namespace aec = audio::aec;

constexpr int kRate = static_cast<int>(aec::kSampleRateHz);
constexpr std::size_t kMaxLag = kRate * 75 / 1000;

fs::path dev_dir() {
  if (const char* env = std::getenv("OMVI_AEC_DEV_DIR"); env && *env) return env;
  return fs::path(OMVI_SOURCE_DIR) / ".." / "shared" / "aec-dev";
}

std::vector<float> load(const fs::path& path) {
  auto r = load_mono_recording(path, kRate);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(r->samples) : std::vector<float>{};
}

std::vector<float> cleaned(const std::vector<float>& mic, const std::vector<float>& ref) {
  auto r = run_real_path(mic, ref, {});
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_EQ(r->failed_chunks, 0u) << r->first_error;
  return std::move(r->cleaned);
}

TEST(DevSetEcho, RealFarEndEchoIsRemoved) {
  const fs::path dir = dev_dir() / "real" / "farend_singletalk";
  if (!fs::exists(dir)) GTEST_SKIP() << "no development set at " << dir;
  struct Case {
    const char* id;
    double min_erle_db;
  };
  const Case cases[] = {
      {"-IA1BGn-Q0mM9rJP2q508w", 33.0},  // measured 37.0 dB
      {"-mqTmWfs7kGysJJu_U6wmw", 36.0},  // several paths within a millisecond; 42.6 dB
      {"-F_i0kRG60K7CWKk9MSesQ", 26.0},  // 89 ms; 30.2 dB
      {"6Sl3R29RXECJ4qJncltPdA", 18.0},  // a microphone under -50 dBFS; 21.1 dB
      {"0sjDoppsSEeVX61vk99Oiw", 15.0},  // room noise only 3 dB under the mic's mean; 18.5 dB
      {"0B-YT4LIh065RzVmiPgHlQ", 7.0},   // echo 25-35 dB over the reference at 4.5-7 kHz; 10.5 dB
      {"2vdSIrhnZ0aramlpfQIsqw", 6.0},   // paths over 20 ms: 0.4 dB while the estimator never locked; 8.6 dB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto mic = load(dir / (std::string(c.id) + "_farend_singletalk_mic.wav"));
    const auto ref = load(dir / (std::string(c.id) + "_farend_singletalk_lpb.wav"));
    const auto out = cleaned(mic, ref);
    ASSERT_EQ(out.size(), mic.size());
    const double erle = aec::erle_db(mic, out, 2 * kRate);
    std::printf("%s: ERLE %.1f dB\n", c.id, erle);
    EXPECT_GT(erle, c.min_erle_db);
  }
}

// Every set: the mean is what the canceller is measured by, and the sets move apart
// when it changes (with the noise floor and the wider trust, 2818, 4785 and 9499
// fell from 6.8, 5.4 and 4.4 dB to 4.1, 3.8 and 2.1 dB while 6470 and 9544 rose from
// 2.5 and 2.0 dB to 8.8 and 6.5 dB).
TEST(DevSetEcho, TheNearEndComesThroughDoubleTalk) {
  const fs::path dir = dev_dir() / "synthetic" / "doubletalk";
  if (!fs::exists(dir)) GTEST_SKIP() << "no development set at " << dir;
  double gain_sum = 0.0;
  const char* ids[] = {"2818", "4785", "5033", "6470", "7184", "7478", "8500", "9499", "9544", "9881"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const auto mic = load(dir / ("nearend_mic_fileid_" + std::string(id) + ".wav"));
    const auto ref = load(dir / ("farend_speech_fileid_" + std::string(id) + ".wav"));
    const auto near = load(dir / ("nearend_speech_fileid_" + std::string(id) + ".wav"));
    const auto out = cleaned(mic, ref);
    ASSERT_EQ(out.size(), mic.size());
    const std::size_t end = std::min(mic.size(), near.size()) - kMaxLag;
    const double gain = aec::si_sdr_db(out, near, 0, end, 0, kMaxLag) - aec::si_sdr_db(mic, near, 0, end, 0, kMaxLag);
    std::printf("fileid_%s: near-end SI-SDR gain %.1f dB\n", id, gain);
    gain_sum += gain;
  }
  EXPECT_GT(gain_sum / std::size(ids), 2.5);  // measured 3.2 dB (3.1 before the noise floor)
}

// A headset: the far end plays but never reaches the microphone; the near end
// must come through unharmed although the reference is busy.
TEST(DevSetEcho, AHeadsetNearEndIsKept) {
  const auto scene = aec::make_scene(aec::SceneKind::double_talk, aec::headset_room(), 12.0, aec::kMeasuringSeed);
  const auto out = cleaned(scene.mic, scene.ref);
  ASSERT_EQ(out.size(), scene.mic.size());
  const std::size_t end = scene.mic.size() - kMaxLag;
  const double loss = aec::si_sdr_db(scene.mic, scene.near, scene.eval_begin, end, 0, 0) -
                      aec::si_sdr_db(out, scene.near, scene.eval_begin, end, 0, kMaxLag);
  std::printf("headset: near-end SI-SDR loss %.1f dB\n", loss);
  // Measured -1.2 dB: the noise floor takes the microphone's hiss out. With the
  // residual stage after the models (off in the program) it was 18.6 dB: chance
  // correlation of the two talkers made it subtract the far end from the near end.
  EXPECT_LT(loss, 1.0);
}

}  // namespace
}  // namespace omvi::tools
