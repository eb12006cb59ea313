// The processing loop with real cancellers: models written by the test
// (identity, and one that fails on loud input) for the switching rules, and
// the shipped models for the wiring of estimator, delay lines and canceller.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audio/aec/synthetic_scene.h"
#include "audio/pipeline/echo_models.h"
#include "audio/pipeline/loop_harness.h"
#include "audio/pipeline/processing_loop.h"
#include "core/async_test_support.h"
#include "tools/aec_models/aec_model_builder.h"

namespace omvi::audio::pipeline {
namespace {

using namespace testing;
using capture::FrameEvent;
constexpr auto Mic = CaptureSource::Mic;
constexpr auto Spk = CaptureSource::Speaker;

// The span borrows the storage of `s`, so the string must outlive it.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A failed load marks the running test as failed and yields null. The strings are needed only
// during the call.
std::shared_ptr<const aec::EchoCancellerModel> model_of(const std::string& stage1, const std::string& stage2) {
  auto model = aec::EchoCancellerModel::load(bytes_of(stage1), bytes_of(stage2));
  if (!model) ADD_FAILURE() << model.error().message;
  return model ? *model : nullptr;
}

// Built on the first call and then shared by the tests that ask for it; the counters, not the
// models, are per test.
std::shared_ptr<const aec::EchoCancellerModel> identity_models() {
  static const auto m =
      model_of(aec_models::build_identity_suppressor_model(), aec_models::build_identity_synthesis_model());
  return m;
}

// Factories that count what they build.
struct Counted {
  std::shared_ptr<const aec::EchoCancellerModel> model;
  // Shared with the factories rather than held by value: a test's Counted is destroyed before its
  // harness, whose loop may still own the factories.
  std::shared_ptr<std::atomic<int>> cancellers = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> estimators = std::make_shared<std::atomic<int>>(0);

  // A static coroutine with by-value parameters: its frame owns the model and counter. A coroutine
  // lambda would read its captures through the closure, which could be gone at a later resume.
  static boost::asio::awaitable<std::optional<aec::EchoCanceller>> build(
      std::shared_ptr<const aec::EchoCancellerModel> model, std::shared_ptr<std::atomic<int>> n) {
    // Counted before the attempt, so a canceller that fails to build counts too.
    n->fetch_add(1);
    auto c = aec::EchoCanceller::create(model, {.residual_enabled = false});
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }
  ProcessingLoopOptions options() const {
    ProcessingLoopOptions o;
    o.canceller = [m = model, n = cancellers]() { return build(m, n); };
    o.estimator = [n = estimators](std::uint32_t rate) {
      n->fetch_add(1);
      return sync::SyncEstimator(rate);
    };
    return o;
  }
};

TEST(CapturePipelineEchoModels, EveryPairedFrameHasACancelledBlockOfItsLength) {
  LoopHarness h(/*echo_on=*/true);
  Counted counted{identity_models()};
  h.start(counted.options());
  // The second speaker chunk is short on purpose: the loop pads the pair to max(480, 300) = 480,
  // and the cancelled block must have that length as well.
  h.send_all({started(Mic), started(Spk), samples(Mic, std::vector<float>(480, 0.1f)),
              samples(Spk, std::vector<float>(480, 0.2f)), samples(Mic, std::vector<float>(480, 0.1f)),
              samples(Spk, std::vector<float>(300, 0.2f))});
  EXPECT_EQ(h.next_text(), "Started Mic");
  EXPECT_EQ(h.next_text(), "Started Speaker");
  for (int i = 0; i < 2; ++i) {
    auto e = h.next();
    ASSERT_TRUE(e);
    auto& f = std::get<FrameEvent>(*e);
    ASSERT_TRUE(f.mic_echo_cancelled);
    EXPECT_EQ(f.mic->size(), 480u);
    EXPECT_EQ(f.speaker->size(), 480u);
    EXPECT_EQ((*f.mic_echo_cancelled)->size(), 480u);
  }
  // The canceller built at set-up serves both frames.
  EXPECT_EQ(counted.cancellers->load(), 1);
}

TEST(CapturePipelineEchoModels, SwitchesAndFailuresRebuildWhatTheyShould) {
  LoopHarness h(/*echo_on=*/true);
  Counted counted{identity_models()};
  h.start(counted.options());
  h.send_all({started(Mic), started(Spk)});
  EXPECT_EQ(h.next_text(), "Started Mic");
  EXPECT_EQ(h.next_text(), "Started Speaker");
  // Each step: what to do, the next event(s) and the build counts after it.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> expected;
    // Both counts are running totals since the start of the loop, not builds of this step.
    int cancellers;
    int estimators;
  };
  int id = 1;
  // Both sides carry the same id, so a frame such as "m3 s3" proves that partners were paired. The
  // failure step uses up id 2 for the microphone alone, hence the 3 after it.
  auto pair = [&] {
    h.send_all({chunk(Mic, id), chunk(Spk, id)});
    ++id;
  };
  const std::vector<Step> steps = {
      {"both live", pair, {"Frame m1 s1 c"}, 1, 1},
      {"the reference fails: no cancelled block, a fresh estimator",
       [&] {
         // A source failure resets the existing canceller but replaces the estimator, so only the
         // second count moves. With the reference down, the microphone chunk leaves at once
         // against zeros.
         h.send(failed(Spk));
         h.send(chunk(Mic, id++));
       },
       {"Failed Speaker", "Frame m2 s0"}, 1, 2},
      {"the reference is back", [&] { h.send(started(Spk)); pair(); }, {"Started Speaker", "Frame m3 s3 c"}, 1, 2},
      {"echo off: none from the next message on",
       [&] {
         // The earlier step's frames have been read, so no older chunk can meet the new value. The
         // loop drops its canceller at the next message, and without one it builds no estimator:
         // the counts stay 1 and 2.
         h.echo->store(false);
         pair();
       },
       {"Frame m4 s4"}, 1, 2},
      {"echo on again: a fresh canceller and estimator",
       [&] {
         // The first chunk of the pair triggers both builds, before the pair can form, so frame 5
         // already has a cancelled block.
         h.echo->store(true);
         pair();
       },
       {"Frame m5 s5 c"}, 2, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (const auto& e : step.expected) EXPECT_EQ(h.next_text(), e);
    // Builds happen before the step's last frame is sent, so the counts are settled once that
    // frame has been read.
    EXPECT_EQ(counted.cancellers->load(), step.cancellers);
    EXPECT_EQ(counted.estimators->load(), step.estimators);
  }
}

TEST(CapturePipelineEchoModels, AFailedChunkHasNoCancelledBlockAndTheNextOneHas) {
  LoopHarness h(/*echo_on=*/true);
  Counted counted{model_of(aec_models::build_nan_trigger_suppressor_model(100.0f),
                           aec_models::build_identity_synthesis_model())};
  h.start(counted.options());
  // Chunk values show up in the text times 100 and rounded: 0.9 gives m90, 0.001 gives m0. The
  // zero speaker chunks are real ones, so both pairs go through the canceller.
  h.send_all({started(Mic), started(Spk), samples(Mic, std::vector<float>(480, 0.9f)),
              samples(Spk, std::vector<float>(480, 0.0f)), samples(Mic, std::vector<float>(480, 0.001f)),
              samples(Spk, std::vector<float>(480, 0.0f))});
  EXPECT_EQ(h.next_text(), "Started Mic");
  EXPECT_EQ(h.next_text(), "Started Speaker");
  EXPECT_EQ(h.next_text(), "Frame m90 s0") << "the loud chunk fails in the canceller";
  EXPECT_EQ(h.next_text(), "Frame m0 s0 c") << "the canceller reset itself and goes on";
  EXPECT_EQ(counted.cancellers->load(), 1) << "not rebuilt";
}

TEST(CapturePipelineEchoModels, TheEmbeddedModelsLoadOncePerProcess) {
  core::Runtime runtime(core::null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "models"});
  auto first = core::testing::run_on(runtime.executor(), shared_echo_models(runtime));
  auto second = core::testing::run_on(runtime.executor(), shared_echo_models(runtime));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second);
  // Equal pointers show that the second call was served from the cache; this holds too if another
  // test had loaded the models before.
  EXPECT_EQ(first->get(), second->get());
  auto factory = embedded_canceller_factory(runtime, core::null_log_sink());
  auto canceller = core::testing::run_on(runtime.executor(), factory());
  EXPECT_TRUE(canceller);
  runtime.shutdown();
}

// The loop's echo-cancelled output equals, sample for sample, what a fresh
// estimator and canceller give offline on the frames' own mic and speaker.
TEST(CapturePipelineEchoWiring, MatchesTheOfflineChainAndLocksOnTheDelay) {
  // 3000 samples are 125 ms at the harness's 24000 Hz and 6.25 chunks of 480, so shifting by whole
  // chunks could not align the streams.
  constexpr std::size_t kDelay = 3000;
  const aec::Room room{"3000 late", kDelay, 0.2, -6.0};
  const auto scene = aec::make_scene(aec::SceneKind::double_talk, room, 8.0, 7);

  LoopHarness h(/*echo_on=*/true);
  core::Runtime models_runtime(core::null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "models"});
  ProcessingLoopOptions options;
  // The models load on this second runtime's blocking pool while the loop runs on the harness's
  // own. No estimator factory is set, so the loop takes the default that the offline chain uses
  // below.
  options.canceller = embedded_canceller_factory(models_runtime, core::null_log_sink());
  h.start(std::move(options));
  h.send_all({started(Mic), started(Spk)});
  ASSERT_EQ(h.next_text(), "Started Mic");
  ASSERT_EQ(h.next_text(), "Started Speaker");

  std::vector<FrameEvent> frames;
  // Sending needs its own thread: the consumer's channel holds 32 events, so without a reader the
  // loop would stall and the sends would time out. Microphone and speaker alternate, so chunk i
  // always meets its partner.
  std::thread producer([&] {
    for (std::size_t i = 0; i + 480 <= scene.mic.size(); i += 480) {
      h.send(samples(Mic, std::vector<float>(scene.mic.begin() + i, scene.mic.begin() + i + 480)));
      h.send(samples(Spk, std::vector<float>(scene.ref.begin() + i, scene.ref.begin() + i + 480)));
    }
  });
  // Rounds down as the producer's bound does: 1000 samples would give two frames and leave 40
  // unsent.
  const std::size_t num_frames = scene.mic.size() / 480;
  for (std::size_t i = 0; i < num_frames; ++i) {
    auto e = h.next();
    ASSERT_TRUE(e);
    frames.push_back(std::get<FrameEvent>(std::move(*e)));
  }
  producer.join();

  auto model = aec::EchoCancellerModel::load_embedded();
  ASSERT_TRUE(model);
  auto canceller = aec::EchoCanceller::create(*model);
  ASSERT_TRUE(canceller);
  sync::SyncEstimator estimator = sync::new_sync_estimator(24000);
  std::vector<float> m(480), r(480), out(480);
  std::size_t mismatched = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_TRUE(f.mic_echo_cancelled) << "frame " << i;
    EXPECT_EQ(*f.mic, std::vector<float>(scene.mic.begin() + i * 480, scene.mic.begin() + (i + 1) * 480));
    // The order of process_pair: the raw pair feeds the estimator, a reset comes before the new
    // alignment is used, and the canceller sees the aligned pair. Both objects carry state from
    // frame to frame, so the replay must start at the first pair and skip none.
    if (estimator.feed(*f.mic, *f.speaker).reset_canceller) canceller->reset();
    estimator.align(*f.mic, *f.speaker, m, r);
    ASSERT_TRUE(canceller->process(m, r, out));
    // Compared exactly, without a tolerance. Counting gives one report even when a divergence
    // carries on through later frames.
    if (out != **f.mic_echo_cancelled) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0u) << "frames whose cancelled block differs from the offline chain";
  EXPECT_EQ(estimator.lock(), std::optional<std::int64_t>(kDelay));
  // The microphone hears the reference late, so it is the speaker stream that gets delayed.
  EXPECT_EQ(estimator.alignment(), sync::Alignment::delay_speaker(kDelay));
  models_runtime.shutdown();
}

}  // namespace
}  // namespace omvi::audio::pipeline
