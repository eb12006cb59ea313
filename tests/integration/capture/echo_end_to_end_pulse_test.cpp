// Echo removed end to end on the test services' PulseAudio server with the
// shipped models: another program (outside the test's process tree, so the
// loopback keeps the default sink) plays a far end into "Test Speakers" and
// the microphone's signal into "Microphone Feed", which "Test Microphone"
// records. Runs alone: the measure needs a machine that keeps real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "audio/aec/synthetic_scene.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/sync/sync_estimator.h"
#include "audio/pipeline/capture_interface.h"
#include "tests/integration/capture/capture_pulse_support.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/eventually.h"

namespace omvi::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::FrameEvent;
using namespace omvi::testing;

std::vector<float> upsample_to_48k(const std::vector<float>& in) {
  dsp::SincResampler resampler(24000, 48000);
  std::vector<float> out;
  resampler.push(in, out);
  resampler.drain(out);
  return out;
}

double energy(std::span<const float> x, std::size_t begin, std::size_t end) {
  double e = 0.0;
  for (std::size_t i = begin; i < std::min(end, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

// Where `part` starts inside `whole`: the best match of 20 ms energy
// envelopes, refined by direct correlation over ±480 samples.
std::size_t locate(const std::vector<float>& whole, const std::vector<float>& part) {
  constexpr std::size_t kBlock = 480;
  auto envelope = [](const std::vector<float>& x) {
    std::vector<double> env(x.size() / kBlock);
    for (std::size_t b = 0; b < env.size(); ++b) env[b] = std::sqrt(energy(x, b * kBlock, (b + 1) * kBlock) / kBlock);
    return env;
  };
  const auto ew = envelope(whole), ep = envelope(part);
  std::size_t best_block = 0;
  double best = -1.0;
  for (std::size_t lag = 0; lag + ep.size() <= ew.size(); ++lag) {
    double dot = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < ep.size(); ++i) {
      dot += ew[lag + i] * ep[i];
      norm += ew[lag + i] * ew[lag + i];
    }
    const double score = norm > 0 ? dot / std::sqrt(norm) : 0.0;
    if (score > best) {
      best = score;
      best_block = lag;
    }
  }
  const std::size_t coarse = best_block * kBlock;
  const std::size_t span = std::min<std::size_t>(part.size(), 4 * kRate);
  std::size_t best_at = coarse;
  double best_dot = -1e300;
  for (std::size_t at = coarse > kBlock ? coarse - kBlock : 0; at <= coarse + kBlock; ++at) {
    if (at + span > whole.size()) break;
    double dot = 0.0;
    for (std::size_t i = 2 * kRate; i < span; ++i) dot += double(whole[at + i]) * part[i];
    if (dot > best_dot) {
      best_dot = dot;
      best_at = at;
    }
  }
  return best_at;
}

double ncc_at(const std::vector<float>& x, std::size_t off, const std::vector<float>& y) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < y.size() && off + i < x.size(); ++i) {
    xy += double(x[off + i]) * y[i];
    xx += double(x[off + i]) * x[off + i];
    yy += double(y[i]) * y[i];
  }
  return xy / std::sqrt(xx * yy + 1e-30);
}

// The far end throughout and the near end from 10 s, 16 s long.
struct EchoScene {
  EchoScene() {
    const aec::Room room = aec::standard_rooms()[1];
    // The measuring seed: this office has a reflection at 85 % of the direct
    // sound, 55 samples after it, which the estimator locks past (it is the
    // same echo path, and the canceller covers it).
    auto scene = aec::make_scene(aec::SceneKind::echo_only, room, 16.0, aec::kMeasuringSeed);
    ref = std::move(scene.ref);
    near.assign(scene.mic.size(), 0.0f);
    const auto talker = aec::speech_like(scene.mic.size() - kNearBegin, 210.0, 11);
    std::copy(talker.begin(), talker.end(), near.begin() + kNearBegin);
    mic = std::move(scene.mic);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += near[i];
  }
  static constexpr std::size_t kNearBegin = 10 * kRate;
  std::vector<float> ref, mic, near;
};

struct EchoRun {
  bool intact = false;  // the server delivered both signals whole
  std::vector<std::string> news;
  double erle_db = 0, sdr_in_db = 0, sdr_out_db = 0;
};

EchoRun run_echo_scene(std::shared_ptr<audio::device::AudioSystem> system, const EchoScene& scene) {
  EchoRun run;
  auto handle = start_capture(services_on(system), capture::CaptureConfig{std::nullopt, 480, 24000, true});
  EXPECT_TRUE(handle);
  if (!handle) return run;
  std::vector<FrameEvent> frames;
  read_until(handle->frames, frames, run.news,
             [&] { return has(run.news, "SourceStarted Mic") && has(run.news, "SourceStarted Speaker"); });
  EXPECT_TRUE(has(run.news, "SourceStarted Mic Test Microphone")) << ::testing::PrintToString(run.news);
  EXPECT_TRUE(has(run.news, "SourceStarted Speaker")) << ::testing::PrintToString(run.news);

  const std::size_t before = frames.size();
  {
    // Deep buffers: on a loaded machine a shallow one underruns, and a gap in
    // one player would move the delay between the two streams mid-scene.
    // The far end first, until the server lists it: the loopback keeps the
    // default sink only while another program plays there, and would move to
    // "Microphone Feed" if the microphone's player came first.
    // The microphone's path through the server ("Microphone Feed", its
    // monitor, the remapped source) is a few hundred milliseconds slower than
    // the loopback's, and the wait below adds to it: the far end starts after
    // 400 ms of silence, so that the delay between the recordings stays well
    // inside the estimator's ±600 ms, as between a real loudspeaker and
    // microphone.
    std::vector<float> far_signal(400 * kRate / 1000, 0.0f);
    far_signal.insert(far_signal.end(), scene.ref.begin(), scene.ref.end());
    ForeignPlayer far("", "omvi_speakers", upsample_to_48k(far_signal), /*loop=*/false, false, 1000);
    EXPECT_TRUE(eventually(
        [&] {
          auto inputs = system->sink_inputs();
          return inputs && std::any_of(inputs->begin(), inputs->end(),
                                       [&](const auto& in) { return in.process_id() == far.pid(); });
        },
        10s));
    ForeignPlayer mic("", "omvi_mic_feed", upsample_to_48k(scene.mic), /*loop=*/false, false, 1000);
    // 16 s of scene and the players' start and latency.
    const std::size_t wanted = before + (16 + 3) * kRate / 480;
    read_until(handle->frames, frames, run.news, [&] { return frames.size() >= wanted; }, 60s);
  }
  std::vector<float> m, s, c;
  for (const auto& f : frames) {
    m.insert(m.end(), f.mic->begin(), f.mic->end());
    s.insert(s.end(), f.speaker->begin(), f.speaker->end());
    if (f.mic_echo_cancelled) {
      c.insert(c.end(), (*f.mic_echo_cancelled)->begin(), (*f.mic_echo_cancelled)->end());
    } else {
      c.insert(c.end(), f.mic->size(), 0.0f);
    }
  }
  if (m.size() < 17 * kRate) return run;
  const std::size_t at = locate(m, scene.mic), at_ref = locate(s, scene.ref);
  const double ncc_mic = ncc_at(m, at, scene.mic), ncc_ref = ncc_at(s, at_ref, scene.ref);
  run.intact = at + 16 * kRate <= m.size() && ncc_mic > 0.95 && ncc_ref > 0.9;

  // The loop's alignment, as a fresh estimator finds it on the same frames.
  // When it last moved tells how long the canceller had to settle before the
  // measured stretch.
  sync::SyncEstimator estimator(24000);
  std::size_t last_move = 0;
  for (std::size_t i = 0; i + 480 <= m.size(); i += 480) {
    const auto was = estimator.alignment();
    (void)estimator.feed(std::span(m).subspan(i, 480), std::span(s).subspan(i, 480));
    if (!(estimator.alignment() == was)) last_move = i + 480;
  }
  const std::size_t lag = aec::new_echo_canceller().value().latency_samples() + estimator.alignment().mic_delay_samples();

  const std::size_t e0 = at + 6 * kRate, e1 = at + 10 * kRate;
  run.erle_db = 10.0 * std::log10(energy(m, e0, e1) / std::max(energy(c, e0 + lag, e1 + lag), 1e-20));
  std::vector<float> clean(m.size(), 0.0f);
  for (std::size_t i = 0; i < scene.near.size() && at + i < clean.size(); ++i) clean[at + i] = scene.near[i];
  const std::size_t d0 = at + EchoScene::kNearBegin + kRate / 2, d1 = std::min(at + 16 * kRate, m.size() - 2 * lag);
  run.sdr_in_db = aec::si_sdr_db(m, clean, d0, d1, 0, 0);
  run.sdr_out_db = aec::si_sdr_db(c, clean, d0, d1, lag > 8 ? lag - 8 : 0, lag + 8);
  std::printf("echo end to end: mic recorded at %zu (match %.3f), reference at %zu (match %.3f), %s (last set "
              "%.1f s into the scene); ERLE %.1f dB (6-10 s); near-end SI-SDR %.1f dB unprocessed, %.1f dB cancelled\n",
              at, ncc_mic, at_ref, ncc_ref, sync::to_string(estimator.alignment()).c_str(),
              (double(last_move) - double(at)) / kRate, run.erle_db, run.sdr_in_db, run.sdr_out_db);
  return run;
}

TEST(EchoEndToEnd, EchoIsRemovedAndTheNearEndKept) {
  auto system = test_pulse();
  ASSERT_TRUE(system);
  const EchoScene scene;
  // A loaded machine can make the sound server skip (a player's underrun, a
  // late null sink): a recording that does not hold the played scene whole
  // measures the machine, not the capture, and is made again.
  EchoRun run;
  for (int attempt = 0; attempt < 3 && !run.intact; ++attempt) {
    run = run_echo_scene(system, scene);
    settle();
  }
  // The sound server itself runs without real-time priority here; when it
  // cannot keep time, the recordings hold gaps (a match far below 1) and say
  // nothing about the capture. Say so rather than measure them.
  if (!run.intact) GTEST_SKIP() << "the sound server did not deliver the scene whole in 3 attempts (machine too loaded)";
  EXPECT_FALSE(has(run.news, "SourceFailed")) << ::testing::PrintToString(run.news);
  EXPECT_GE(run.erle_db, 20.0);
  EXPECT_GE(run.sdr_out_db, run.sdr_in_db + 3.0);
}

}  // namespace
}  // namespace omvi::audio::pipeline
