#include "audio/aec/echo_canceller.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/aec/synthetic_scene.h"
#include "tests/support/test_signals.h"
#include "tools/aec_models/aec_model_builder.h"

namespace omvi::audio::aec {
namespace {

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::shared_ptr<const EchoCancellerModel> load_pair(const std::string& stage1, const std::string& stage2) {
  auto model = EchoCancellerModel::load(bytes_of(stage1), bytes_of(stage2));
  if (!model) ADD_FAILURE() << model.error().message;
  return model ? model.value() : nullptr;
}

std::shared_ptr<const EchoCancellerModel> identity_model() {
  static const std::string s1 = aec_models::build_identity_suppressor_model();
  static const std::string s2 = aec_models::build_identity_synthesis_model();
  return load_pair(s1, s2);
}

// Runs whole signals through the canceller in chunks of `chunk` samples.
std::vector<float> run(EchoCanceller& aec, const std::vector<float>& mic, const std::vector<float>& ref,
                       std::size_t chunk) {
  std::vector<float> out(mic.size(), 0.0f);
  for (std::size_t i = 0; i < mic.size(); i += chunk) {
    const std::size_t n = std::min(chunk, mic.size() - i);
    auto r = aec.process(std::span(mic).subspan(i, n), std::span(ref).subspan(i, n), std::span(out).subspan(i, n));
    EXPECT_TRUE(r) << r.error().message;
  }
  return out;
}

TEST(EchoCanceller, IdentityModelsReturnTheInputDelayedByTheLatency) {
  const auto mic = testing::uniform_noise(24000, 1);
  const auto ref = testing::uniform_noise(24000, 2);
  for (std::size_t chunk : {480u, 128u, 100u, 1000u, 1u}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    auto aec = EchoCanceller::create(identity_model(), {.residual_enabled = false, .linear = std::nullopt});
    ASSERT_TRUE(aec);
    const auto out = run(*aec, mic, ref, chunk);
    const std::size_t latency = aec->latency_samples();
    ASSERT_EQ(latency, 511u);
    float worst = 0.0f;
    for (std::size_t i = 0; i < mic.size(); ++i) {
      const float expected = i >= latency ? mic[i - latency] : 0.0f;
      worst = std::max(worst, std::fabs(out[i] - expected));
    }
    EXPECT_LT(worst, 1e-6f);
  }
}

TEST(EchoCanceller, ChunksLongerThanThePieceLengthAreProcessedWhole) {
  const auto mic = testing::uniform_noise(12000, 3);
  auto aec = EchoCanceller::create(identity_model(), {.residual_enabled = false, .max_chunk_samples = 700});
  ASSERT_TRUE(aec);
  const auto out = run(*aec, mic, std::vector<float>(mic.size(), 0.0f), 5000);
  const std::size_t latency = aec->latency_samples();
  for (std::size_t i = latency; i < mic.size(); ++i) ASSERT_NEAR(out[i], mic[i - latency], 1e-6f) << i;
}

TEST(EchoCanceller, ResetRestartsTheStreamAndTwoStreamsShareOneModel) {
  const auto model = identity_model();
  auto a = EchoCanceller::create(model, {.residual_enabled = false});
  auto b = EchoCanceller::create(model, {.residual_enabled = false});
  ASSERT_TRUE(a && b);
  const auto mic = testing::uniform_noise(4800, 4);
  const auto zeros = std::vector<float>(mic.size(), 0.0f);
  run(*a, testing::uniform_noise(1000, 5), std::vector<float>(1000, 0.0f), 333);  // `a` has history, `b` none
  a->reset();
  // Interleaved on the shared model, both streams give the same result.
  std::vector<float> out_a(mic.size()), out_b(mic.size());
  for (std::size_t i = 0; i < mic.size(); i += 480) {
    ASSERT_TRUE(a->process(std::span(mic).subspan(i, 480), std::span(zeros).subspan(i, 480),
                           std::span(out_a).subspan(i, 480)));
    ASSERT_TRUE(b->process(std::span(mic).subspan(i, 480), std::span(zeros).subspan(i, 480),
                           std::span(out_b).subspan(i, 480)));
  }
  EXPECT_EQ(out_a, out_b);
  for (std::size_t i = 0; i < 511; ++i) ASSERT_NEAR(out_a[i], 0.0f, 1e-6f) << "history survived the reset at " << i;
}

// The linear stage runs ahead of the models: with models that pass everything, the
// output is the microphone minus the learned echo, at the canceller's latency. A
// reset forgets the path: the stream then runs as on a fresh canceller.
TEST(EchoCanceller, TheLinearStageTakesALinearEchoOutBeforeTheModels) {
  const std::size_t n = 6 * 24000;
  const auto pair = testing::delayed_pair(testing::speech_like(n + 200, 51), n, 60, 0.5f);
  const auto erle_after = [&](EchoCanceller& aec, std::size_t begin) {
    return erle_db(pair.mic, run(aec, pair.mic, pair.reference, 480), begin);
  };
  auto plain = EchoCanceller::create(identity_model(), {.residual_enabled = false, .linear = std::nullopt});
  const LinearEchoFilterConfig held{.mic_delay_samples = 32};
  auto linear = EchoCanceller::create(identity_model(), {.residual_enabled = false, .linear = held});
  ASSERT_TRUE(plain && linear);
  EXPECT_EQ(linear->latency_samples(), 511u + 32u);
  EXPECT_LT(std::fabs(erle_after(*plain, 3 * 24000)), 0.5);
  EXPECT_GT(erle_after(*linear, 3 * 24000), 30.0);
  linear->reset();
  auto fresh = EchoCanceller::create(identity_model(), {.residual_enabled = false, .linear = held});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(run(*linear, pair.mic, pair.reference, 480), run(*fresh, pair.mic, pair.reference, 480))
      << "the path outlived the reset";
}

TEST(EchoCanceller, AModelWithoutTheStateOutputIsRefusedByName) {
  const auto loaded = EchoCancellerModel::load(bytes_of(aec_models::build_suppressor_model_without_state_output()),
                                               bytes_of(aec_models::build_synthesis_model()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, AecErrorKind::missing_output);
  EXPECT_NE(loaded.error().message.find("\"Identity_1\""), std::string::npos) << loaded.error().message;

  const auto garbage = EchoCancellerModel::load(bytes_of("not a model"), bytes_of(aec_models::build_synthesis_model()));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, AecErrorKind::model_invalid);
}

// A failing chunk yields zeros and an error; the canceller resets, and the next
// chunk is processed normally at the same latency.
TEST(EchoCanceller, AFailedChunkHasNoOutputAndTheNextChunkWorks) {
  struct Case {
    const char* name;
    std::string stage1;
    AecErrorKind kind;
  };
  const Case cases[] = {
      {"non-finite mask", aec_models::build_nan_trigger_suppressor_model(100.0f), AecErrorKind::non_finite_output},
      {"mask of 256 values", aec_models::build_short_mask_suppressor_model(), AecErrorKind::inference_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aec = EchoCanceller::create(load_pair(c.stage1, aec_models::build_identity_synthesis_model()),
                                     {.residual_enabled = false});
    ASSERT_TRUE(aec);
    // A loud DC chunk drives bin 0 of the mic spectrum far above 100.
    std::vector<float> loud(480, 0.9f), quiet = testing::uniform_noise(480, 6, 0.01f), zeros(480, 0.0f), out(480, 7.0f);
    auto failed = aec->process(loud, zeros, out);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().message;
    EXPECT_EQ(out, zeros);
    EXPECT_EQ(aec->num_failed_chunks(), 1u);
    if (c.kind == AecErrorKind::non_finite_output) {
      ASSERT_TRUE(aec->process(quiet, zeros, out));
      for (float v : out) ASSERT_NEAR(v, 0.0f, 1e-6f);  // the first 480 latency samples after the reset
      ASSERT_TRUE(aec->process(quiet, zeros, out));
      const std::size_t late = aec->latency_samples() - 480;
      for (std::size_t i = late; i < 480; ++i) ASSERT_NEAR(out[i], quiet[i - late], 1e-6f);
    }
  }
}

TEST(EchoCanceller, NonFiniteInputNeverReachesTheOutput) {
  auto aec = EchoCanceller::create(EchoCancellerModel::load_embedded().value());
  ASSERT_TRUE(aec);
  auto mic = testing::uniform_noise(4800, 7);
  auto ref = testing::uniform_noise(4800, 8);
  mic[100] = NAN;
  ref[200] = INFINITY;
  mic[3000] = -INFINITY;
  const auto out = run(*aec, mic, ref, 480);
  for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
}

TEST(EchoCanceller, TheOutputSpanMustHoldTheChunk) {
  auto aec = EchoCanceller::create(identity_model());
  ASSERT_TRUE(aec);
  std::vector<float> in(480, 0.1f), out(479);
  auto r = aec->process(in, in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AecErrorKind::chunk_too_long);
}

// The shipped suppressor run on its own: a zero state has learned nothing and passes
// everything (mask exactly 1), and no input or state, however extreme or all zero,
// yields a non-finite mask or state (every division has a floored denominator).
TEST(EchoCanceller, ShippedSuppressorIsTransparentUntrainedAndAlwaysFinite) {
  const auto model = EchoCancellerModel::load_embedded();
  ASSERT_TRUE(model) << model.error().message;
  auto& stage = model.value()->stage1();
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  constexpr std::array<std::int64_t, 3> kMag = {1, 1, 257};
  constexpr std::array<std::int64_t, 4> kState = {1, 2, 128, 2};
  const auto run_stage1 = [&](std::vector<float> mic, std::vector<float> state, std::vector<float> ref) {
    std::array<Ort::Value, 3> in = {
        Ort::Value::CreateTensor<float>(mem, mic.data(), mic.size(), kMag.data(), kMag.size()),
        Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), kState.data(), kState.size()),
        Ort::Value::CreateTensor<float>(mem, ref.data(), ref.size(), kMag.data(), kMag.size())};
    const char* names[2] = {"Identity", "Identity_1"};
    auto out = stage.session->Run(Ort::RunOptions{nullptr}, stage.input_name_ptrs.data(), in.data(), in.size(), names, 2);
    const float* mask = out[0].GetTensorData<float>();
    const float* next = out[1].GetTensorData<float>();
    return std::pair{std::vector<float>(mask, mask + 257), std::vector<float>(next, next + 512)};
  };
  const auto magnitudes = [](std::uint32_t seed, float scale) {
    auto v = testing::uniform_noise(257, seed, scale);
    for (float& x : v) x = std::fabs(x);
    return v;
  };
  const std::vector<float> zero_mag(257, 0.0f), zero_state(512, 0.0f);

  for (const auto& [mic, ref] : {std::pair{magnitudes(1, 10.0f), magnitudes(2, 10.0f)}, std::pair{zero_mag, zero_mag},
                                 std::pair{zero_mag, magnitudes(3, 1e4f)}}) {
    const auto [mask, next] = run_stage1(mic, zero_state, ref);
    for (float g : mask) ASSERT_EQ(g, 1.0f);
  }

  // States a stream can reach (statistics learned from echo) and arbitrary ones.
  std::vector<float> learned = zero_state;
  for (int hop = 0; hop < 400; ++hop) {
    const auto ref = magnitudes(100 + hop, 20.0f);
    std::vector<float> mic(257);
    for (std::size_t k = 0; k < 257; ++k) mic[k] = 0.5f * ref[k];
    learned = run_stage1(mic, learned, ref).second;
  }
  const struct {
    const char* name;
    std::vector<float> mic, state, ref;
  } cases[] = {
      {"learned, all zero input", zero_mag, learned, zero_mag},
      {"learned, silent mic", zero_mag, learned, magnitudes(4, 1e4f)},
      {"learned, silent reference", magnitudes(5, 1e4f), learned, zero_mag},
      {"arbitrary state, all zero input", zero_mag, testing::uniform_noise(512, 6, 1e6f), zero_mag},
      {"arbitrary state, loud input", magnitudes(7, 1e6f), testing::uniform_noise(512, 8, 1e3f), magnitudes(9, 1e6f)},
      {"tiny values", magnitudes(10, 1e-20f), testing::uniform_noise(512, 11, 1e-20f), magnitudes(12, 1e-20f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [mask, next] = run_stage1(c.mic, c.state, c.ref);
    for (float g : mask) ASSERT_TRUE(std::isfinite(g) && g >= 0.0f && g <= 1.0f) << g;
    for (float v : next) ASSERT_TRUE(std::isfinite(v)) << v;
  }
  // What was learned suppresses that echo.
  const auto ref = magnitudes(13, 20.0f);
  std::vector<float> mic(257);
  for (std::size_t k = 0; k < 257; ++k) mic[k] = 0.5f * ref[k];
  const auto [mask, next] = run_stage1(mic, learned, ref);
  EXPECT_LT(*std::max_element(mask.begin() + 8, mask.end()), 0.1f);
}

// A room's steady noise is turned down however the stream starts. The noise floor
// starts over after every reset; a floor that took the first hops as the room's
// level stayed pinned under it when a device opened with a few milliseconds of near
// silence (a real recording's microphone opens 74 dB down for 5 ms), and climbed
// out at 1.6 dB a second: such a stream kept its noise for tens of seconds.
TEST(EchoCanceller, ShippedModelsTurnDownSteadyNoiseAfterAQuietStart) {
  const auto model = EchoCancellerModel::load_embedded();
  ASSERT_TRUE(model) << model.error().message;
  constexpr std::size_t kRate = 24000;
  const struct {
    const char* name;
    std::size_t quiet_samples;
  } cases[] = {{"noise from the first sample", 0}, {"5 ms at -74 dBFS first", 120}, {"100 ms at -74 dBFS first", 2400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = testing::gaussian_noise(6 * kRate, 21, 0.01f);  // -40 dBFS
    const auto quiet = testing::gaussian_noise(c.quiet_samples, 22, 0.0002f);
    std::copy(quiet.begin(), quiet.end(), mic.begin());
    const std::vector<float> ref(mic.size(), 0.0f);
    auto aec = EchoCanceller::create(model.value());
    ASSERT_TRUE(aec);
    const auto out = run(*aec, mic, ref, 480);
    // From 1 s on: the floor has settled wherever it started.
    const double removed = erle_db(mic, out, kRate);
    EXPECT_GT(removed, 15.0);
    std::printf("%s: %.1f dB of steady noise removed\n", c.name, removed);
  }
}

// A microphone's zero that drifts (an offset wandering by a tenth of full scale
// over seconds, as in two of the development set's double-talk recordings) is
// below speech and no reference predicts it: the two lowest bins take it out. A
// low voice (pitch 90 Hz, its leakage into those bins included) passes whole; under
// it the drift is turned down as far as the voice's own leakage into those bins. The far end plays but never reaches the
// microphone, so only the low cut and the noise floor act.
TEST(EchoCanceller, ShippedModelsTakeOutADriftingOffsetAndKeepALowVoice) {
  const auto model = EchoCancellerModel::load_embedded();
  ASSERT_TRUE(model) << model.error().message;
  constexpr std::size_t kRate = 24000;
  constexpr std::size_t kLength = 8 * kRate;
  const std::size_t lag = EchoCanceller::create(model.value())->latency_samples();
  std::vector<float> drift(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    const double t = static_cast<double>(i) / kRate;
    drift[i] = static_cast<float>(0.03 + 0.1 * std::sin(2.0 * std::numbers::pi * 0.4 * t) +
                                  0.05 * std::sin(2.0 * std::numbers::pi * 2.3 * t));
  }
  const auto voice = speech_like(kLength, 90.0, 7);
  const auto far = speech_like(kLength, 200.0, 8);
  const struct {
    const char* name;
    bool with_voice;
    bool with_drift;
  } cases[] = {{"drift alone", false, true}, {"a low voice over the drift", true, true}, {"a low voice alone", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> mic(kLength, 0.0f);
    for (std::size_t i = 0; i < kLength; ++i) mic[i] = (c.with_voice ? voice[i] : 0.0f) + (c.with_drift ? drift[i] : 0.0f);
    auto aec = EchoCanceller::create(model.value());
    ASSERT_TRUE(aec);
    const auto out = run(*aec, mic, far, 480);
    if (!c.with_voice) {
      // From 1 s on, against the drift that went in.
      const double removed = erle_db(mic, out, kRate);
      std::printf("%s: %.1f dB removed\n", c.name, removed);
      EXPECT_GT(removed, 35.0);  // measured 41.6 dB
      continue;
    }
    const double in = si_sdr_db(mic, voice, kRate, kLength - 2 * lag, 0, 0);
    const double kept = si_sdr_db(out, voice, kRate, kLength - 2 * lag, lag, lag);
    std::printf("%s: voice SI-SDR %.1f dB in, %.1f dB out\n", c.name, in, kept);
    // While the voice speaks, the drift is kept up to the voice's own leakage into
    // those bins: measured -3.1 -> 12.5 dB. The voice alone: 39.6 dB.
    EXPECT_GT(kept, c.with_drift ? in + 12.0 : 35.0);
  }
}

// The shipped models on the synthetic scenes (speech-spectrum test signal, the
// measuring seed), as the capture pipeline runs them (no residual stage).
// Bounds sit a few dB under the measured figures (ERLE 69.2 / 70.3 / 70.4 dB,
// near end alone 48.5 dB, headset 48.7 dB). Double talk gains only 1.3 / 2.4 /
// 0.7 dB of SI-SDR here: the suppressor was tuned for real recordings, where it
// trusts an echo path from a correlation of 0.6 on (1.0 before) and so masks more
// of a near end that is louder than the echo, as in these scenes (the constants
// before gave 3.7 / 4.1 / 3.0 dB with ERLE 55.3 / 56.7 / 21.1 dB, and 12 dB less
// real ERLE). The bound asks that the near end come out no worse than it went in.
// On the earlier high-frequency test signal and a tuning seed the models before
// gave 43.9 / 47.6 / 45.4 dB and 6.6 / 7.4 / 6.3 dB.
TEST(EchoCanceller, ShippedModelsRemoveEchoAndPassTheNearEnd) {
  const auto model = EchoCancellerModel::load_embedded();
  ASSERT_TRUE(model) << model.error().message;
  for (const Room& room : standard_rooms()) {
    SCOPED_TRACE(room.name);
    const std::size_t lag = EchoCanceller::create(model.value())->latency_samples();
    const auto process = [&](const SyntheticScene& scene) {
      auto aec = EchoCanceller::create(model.value());
      EXPECT_TRUE(aec);
      const auto out = run(*aec, scene.mic, scene.ref, 480);
      for (float v : out) EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
      return out;
    };
    const auto echo = make_scene(SceneKind::echo_only, room, 10.0);
    const auto echo_out = process(echo);
    const double erle = erle_db(echo.mic, echo_out, echo.eval_begin);
    EXPECT_GT(erle, 60.0);

    const auto dt = make_scene(SceneKind::double_talk, room, 10.0);
    const auto dt_out = process(dt);
    const double sdr_in = si_sdr_db(dt.mic, dt.near, dt.eval_begin, dt.mic.size() - 600, 0, 0);
    const double sdr_out = si_sdr_db(dt_out, dt.near, dt.eval_begin, dt.mic.size() - 600, lag, lag);
    EXPECT_GT(sdr_out, sdr_in) << "double talk: " << sdr_in << " dB in, " << sdr_out << " dB out";

    const auto near = make_scene(SceneKind::near_only, room, 6.0);
    const auto near_out = process(near);
    const double near_sdr = si_sdr_db(near_out, near.near, 24000, near.mic.size() - 600, lag, lag);
    EXPECT_GT(near_sdr, 30.0);
    std::printf("%s: ERLE %.1f dB, double-talk SI-SDR %.1f -> %.1f dB, near end alone %.1f dB\n", room.name.c_str(),
                erle, sdr_in, sdr_out, near_sdr);
  }
  // A headset: the far end plays but never reaches the microphone, so the near end
  // must come through although the reference is busy.
  auto aec = EchoCanceller::create(model.value());
  ASSERT_TRUE(aec);
  const std::size_t lag = aec->latency_samples();
  const auto headset = make_scene(SceneKind::double_talk, headset_room(), 10.0);
  const auto out = run(*aec, headset.mic, headset.ref, 480);
  const double headset_sdr = si_sdr_db(out, headset.near, headset.eval_begin, headset.mic.size() - 600, lag, lag);
  EXPECT_GT(headset_sdr, 44.0);
  std::printf("headset: SI-SDR %.1f dB\n", headset_sdr);
}

}  // namespace
}  // namespace omvi::audio::aec
