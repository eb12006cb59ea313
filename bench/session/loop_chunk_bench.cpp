// The per-chunk path of a live run's session loop: a captured chunk taken as
// a capture item, its levels and silence rules, framed into 16-bit samples
// and handed to the link with try_send, measured through the real loop
// (stand-in link, no playback) over batches of 500 chunks, 10 s of audio.
// Anchor, same run: encode_audio_frame of the same 480 samples, the work the
// translation task does next with each frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "core/runtime.h"
#include "session/session_loop.h"
#include "session/session_task.h"
#include "session/session_test_rig.h"
#include "translation/audio_frame.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
constexpr int kBatch = 500;

std::vector<float> speech_chunk() {
  std::vector<float> out(audio::common::kChunkSamples);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  return out;
}

// One running loop of kind "me" on a scripted full capture.
struct RunningLoop {
  RunningLoop() {
    services->runtime = &runtime;
    services->start_link = links.factory();
    auto capture_channel = core::make_unbounded_channel<audio::capture::CaptureEvent>();
    capture_tx = std::move(capture_channel.first);
    audio::pipeline::CaptureHandle handle;
    handle.frames = audio::pipeline::CaptureFrames(std::move(capture_channel.second), std::stop_source{}, core::TaskHandle{});
    auto pause = core::make_watch<PauseState>(PauseState{});
    pause_tx = std::move(pause.first);
    auto stop = core::make_oneshot<bool>();
    stop_tx = std::move(stop.first);
    auto playback_state = core::make_unbounded_channel<audio::playback::PlaybackState>();
    state_tx = std::move(playback_state.first);

    auto owned = std::make_unique<SessionLoopInputs>();
    owned->emit = EmitContext{[](const core::Json&) {}, std::string("bench")};
    owned->options.kind = "me";
    owned->options.your_lang = "en";
    owned->options.their_lang = "de";
    owned->params.target_language = "de";
    owned->params.source_language = "en";
    owned->playback_state = std::move(playback_state.second);
    owned->capture.emplace(FullCapture{std::move(handle)});
    owned->muted = std::make_shared<std::atomic<bool>>(false);
    owned->pause = std::move(pause.second);
    owned->stop = std::move(stop.second);
    auto emit = owned->emit;
    auto loop = session_loop(services, std::move(owned));
    auto body = session_task(emit, std::make_shared<RunSlot>(), 0, std::move(loop));
    task = runtime.spawn("session", std::move(body));
    while (links.count() == 0) std::this_thread::sleep_for(1ms);
  }
  ~RunningLoop() {
    (void)stop_tx.send(true);
    (void)task.join_for(30s);
    runtime.shutdown(5s);
  }

  core::Runtime runtime{core::null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "omvi-bench"}};
  std::shared_ptr<SessionServices> services = std::make_shared<SessionServices>();
  testing::LinkFactory links;
  core::Sender<audio::capture::CaptureEvent> capture_tx;
  core::WatchSender<PauseState> pause_tx;
  core::OneShotSender<bool> stop_tx;
  core::Sender<audio::playback::PlaybackState> state_tx;
  core::TaskHandle task;
};

void BM_LoopPerChunk(benchmark::State& state) {
  RunningLoop run;
  auto& link = run.links.at(0);
  const auto block = std::make_shared<const std::vector<float>>(speech_chunk());
  const auto quiet = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.f);
  const audio::capture::FrameEvent event{block, quiet, std::nullopt};
  for (auto _ : state) {
    // The batch waits in the capture channel, so the loop runs chunk after
    // chunk as it does when it falls behind; the bench thread only counts.
    for (int i = 0; i < kBatch; ++i) (void)run.capture_tx.try_send(event);
    for (int i = 0; i < kBatch; ++i) {
      if (!link.audio.recv_for(30s)) {
        state.SkipWithError("a frame did not reach the link");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["us_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_LoopPerChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeAudioFrameAnchor(benchmark::State& state) {
  const auto chunk = speech_chunk();
  std::vector<std::int16_t> samples(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) samples[i] = to_frame_sample(chunk[i]);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    auto bytes = translation::encode_audio_frame(sequence++, samples);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAudioFrameAnchor);

}  // namespace
}  // namespace omvi::session

BENCHMARK_MAIN();
