// Echo removal on real recordings, through the capture pipeline's path (delay
// estimator, alignment, echo canceller with the embedded models): part of the echo
// development set, so that it runs in well under a minute. The bounds sit a few dB
// under what bench/aec/aec_dev_eval measured for the files that the canceller
// handles today; they guard the path against regressions, not the targets the
// canceller still misses on the rest of the set. Skipped where the development
// set is not present.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/aec/aec_constants.h"
#include "audio/aec/synthetic_scene.h"
#include "audio/sync/sync_estimator.h"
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
      {"-IA1BGn-Q0mM9rJP2q508w", 38.0},  // measured 42.3 dB
      // Several paths within a millisecond: the lock moves by up to 7 samples, which
      // reset the canceller until such moves kept it (42.6 dB then); 48.7 dB.
      {"-mqTmWfs7kGysJJu_U6wmw", 45.0},
      {"-F_i0kRG60K7CWKk9MSesQ", 32.0},  // 89 ms; 35.8 dB (29.6 while its rumble under 70 Hz passed)
      // Opens with 5 ms at -74 dBFS before steady room noise; 40.9 dB (19.4 while the
      // noise floor started on the first hop after the lock's reset, 24.3 while its
      // rumble under 70 Hz passed).
      {"5Glxrcs8dU-tjKUt7GwgFg", 36.0},
      {"6Sl3R29RXECJ4qJncltPdA", 22.0},  // a microphone under -50 dBFS; 26.1 dB
      {"0sjDoppsSEeVX61vk99Oiw", 15.0},  // room noise only 3 dB under the mic's mean; 18.4 dB
      // Echo 25-35 dB over the reference at 4.5-7 kHz, 131 ms late; 10.5 dB. Before the
      // lock (2.7 s) nothing aligns so long a delay, and the 0.7 s of that counted from
      // 2 s on hold this file under 11.7 dB however well the rest is cancelled.
      {"0B-YT4LIh065RzVmiPgHlQ", 7.0},
      // Paths over 20 ms: 0.4 dB while the estimator never locked; 17.9 dB (8.5 while
      // its rumble under 70 Hz passed, most of it in the last second).
      {"2vdSIrhnZ0aramlpfQIsqw", 14.0},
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

// The delay estimator alone, fed the raw pair in chunks as the capture pipeline
// feeds it: its first lock, the sample where it came, and the final lock.
struct Locks {
  std::optional<std::int64_t> first;
  std::size_t first_at = 0;
  std::optional<std::int64_t> final;
};

Locks run_estimator(const std::vector<float>& mic, const std::vector<float>& ref) {
  auto estimator = audio::sync::new_sync_estimator(static_cast<std::uint32_t>(kRate));
  Locks out;
  const std::size_t n = std::min(mic.size(), ref.size());
  for (std::size_t i = 0; i + aec::kChunkSamples <= n; i += aec::kChunkSamples) {
    estimator.feed(std::span(mic).subspan(i, aec::kChunkSamples), std::span(ref).subspan(i, aec::kChunkSamples));
    if (!out.first && estimator.lock()) {
      out.first = estimator.lock();
      out.first_at = i + aec::kChunkSamples;
    }
  }
  out.final = estimator.lock();
  return out;
}

double to_ms(double samples) { return samples * 1000.0 / kRate; }

// Every real pair: the first lock against the whole-file GCC-PHAT delay of the
// strongest path, and how long after the far end's first speech it came. Measured:
// all ten lock 2.4-2.7 s after the far end starts (the earliest three analyses
// allow), nine within 0.7 ms; 2vdS locks on its path's onset 1.04 ms before the
// strongest path, 0B-YT on one of the oscillations of its resonant path 0.6 ms
// early. Then each microphone with another pair's loopback: nothing to lock on.
TEST(DevSetEcho, TheDelayEstimatorLocksOnTheRealEchoPath) {
  const fs::path dir = dev_dir() / "real" / "farend_singletalk";
  if (!fs::exists(dir)) GTEST_SKIP() << "no development set at " << dir;
  const char* ids[] = {"-F_i0kRG60K7CWKk9MSesQ", "-IA1BGn-Q0mM9rJP2q508w", "-mqTmWfs7kGysJJu_U6wmw",
                       "-yw9vi7ZvUKLCqB7cRu6FQ", "0B-YT4LIh065RzVmiPgHlQ", "0sjDoppsSEeVX61vk99Oiw",
                       "1N-e5cuofkOnXBJ8eKlOAg", "2vdSIrhnZ0aramlpfQIsqw", "5Glxrcs8dU-tjKUt7GwgFg",
                       "6Sl3R29RXECJ4qJncltPdA"};
  const auto mic_path = [&](const char* id) { return dir / (std::string(id) + "_farend_singletalk_mic.wav"); };
  const auto ref_path = [&](const char* id) { return dir / (std::string(id) + "_farend_singletalk_lpb.wav"); };
  std::size_t within_1ms = 0;
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const auto mic = load(mic_path(id));
    const auto ref = load(ref_path(id));
    const auto delay = whole_file_delay(mic_path(id), ref_path(id), kRate);
    ASSERT_TRUE(delay);
    const Locks locks = run_estimator(mic, ref);
    ASSERT_TRUE(locks.first);
    const double error_ms = to_ms(static_cast<double>(*locks.first) - delay->strongest);
    const double after_s =
        (static_cast<double>(locks.first_at) - static_cast<double>(speech_onset(ref, aec::kChunkSamples))) / kRate;
    std::printf("%s: whole file %.1f ms, lock %.1f ms (%+.2f ms) %.2f s after speech, final %.1f ms\n", id,
                to_ms(delay->strongest), to_ms(static_cast<double>(*locks.first)), error_ms, after_s,
                locks.final ? to_ms(static_cast<double>(*locks.final)) : NAN);
    EXPECT_LT(std::fabs(error_ms), 1.5);
    EXPECT_LT(after_s, 3.5);
    EXPECT_TRUE(locks.final);
    if (std::fabs(error_ms) <= 1.0) ++within_1ms;
  }
  EXPECT_GE(within_1ms, 9u);

  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const char* mic_id = ids[i];
    const char* ref_id = ids[(i + 1) % std::size(ids)];
    SCOPED_TRACE(std::string(mic_id) + " with the loopback of " + ref_id);
    const Locks locks = run_estimator(load(mic_path(mic_id)), load(ref_path(ref_id)));
    EXPECT_FALSE(locks.first);
  }
}

// The synthetic double-talk sets, where the near end is 5 dB louder than the echo:
// the estimator locks on the echo path that the clean echo shows against the far
// end over the whole file, not on meta.json's delay_ms (5033: 40.5 ms locked and
// in the clean echo, 64.2 ms in meta.json). Measured: nine of ten lock, all but
// 7184 (6.8 s, its paths 1.6 ms apart take turns) within 2.7 s of speech, all
// within 2.5 ms of the clean echo's first arrival (9544: 59.9 against 62.4 ms;
// the other eight within 1.0 ms); 6470, whose paths spread over 50 ms, never locks.
TEST(DevSetEcho, TheDelayEstimatorLocksOnTheDoubleTalkEchoPath) {
  const fs::path dir = dev_dir() / "synthetic" / "doubletalk";
  if (!fs::exists(dir)) GTEST_SKIP() << "no development set at " << dir;
  const char* ids[] = {"2818", "4785", "5033", "6470", "7184", "7478", "8500", "9499", "9544", "9881"};
  std::size_t locked = 0, within_1ms = 0;
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const fs::path far = dir / ("farend_speech_fileid_" + std::string(id) + ".wav");
    const auto delay = whole_file_delay(dir / ("echo_fileid_" + std::string(id) + ".wav"), far, kRate);
    ASSERT_TRUE(delay);
    const Locks locks = run_estimator(load(dir / ("nearend_mic_fileid_" + std::string(id) + ".wav")), load(far));
    if (!locks.first) continue;
    ++locked;
    const double error_ms = to_ms(static_cast<double>(*locks.first) - delay->first_arrival);
    std::printf("fileid_%s: clean echo %.1f ms, lock %.1f ms (%+.2f ms)\n", id, to_ms(delay->first_arrival),
                to_ms(static_cast<double>(*locks.first)), error_ms);
    EXPECT_LT(std::fabs(error_ms), 3.5);
    if (std::fabs(error_ms) <= 1.0) ++within_1ms;
  }
  EXPECT_GE(locked, 8u);
  EXPECT_GE(within_1ms, 7u);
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
  // Measured 5.7 dB (3.7 while the microphone's drifting zero under 20 Hz passed:
  // 5033 and 7478 lost 1.3 and 2.9 dB; 3.2 while small moves of the lock reset the
  // canceller, 3.1 before the noise floor).
  EXPECT_GT(gain_sum / std::size(ids), 4.5);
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
  // Measured -1.1 dB: the noise floor takes the microphone's hiss out. With the
  // residual stage after the models (off in the program) it was 18.6 dB: chance
  // correlation of the two talkers made it subtract the far end from the near end.
  EXPECT_LT(loss, 1.0);
}

}  // namespace
}  // namespace omvi::tools
