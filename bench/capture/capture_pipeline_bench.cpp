// The whole capture path as a multiple of real time (the "x_realtime"
// counter): a producer thread pushes a synthetic scene as 48 kHz microphone
// and 44.1 kHz reference samples into two rings, as the device callbacks do;
// the real ring readers and resamplers, both source supervisors (their
// factories hand out readers over those rings), the processing loop with the
// real estimator and the shipped echo models run on a runtime with one worker,
// and the benchmark thread drains the frames. Beside it, in the same run: the
// estimator and canceller alone on the same 24 kHz pairs (the floor), and the
// path with echo cancellation off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/aec/synthetic_scene.h"
#include "audio/capture/mic_callbacks.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/pipeline/capture_interface.h"
#include "audio/sync/sync_estimator.h"
#include "core/runtime.h"

namespace {

using namespace omvi;
using namespace std::chrono_literals;

constexpr double kSceneSeconds = 10.0;
constexpr std::size_t kChunk = 480;

std::vector<float> resample(const std::vector<float>& in, std::uint32_t to_hz) {
  audio::dsp::SincResampler r(24000, to_hz);
  std::vector<float> out;
  r.push(in, out);
  r.drain(out);
  return out;
}

struct Scene {
  Scene() {
    const auto s = audio::aec::make_scene(audio::aec::SceneKind::double_talk, audio::aec::standard_rooms()[1],
                                          kSceneSeconds, 5);
    mic24 = s.mic;
    ref24 = s.ref;
    mic48 = resample(s.mic, 48000);
    ref44 = resample(s.ref, 44100);
  }
  std::vector<float> mic24, ref24, mic48, ref44;
};

const Scene& scene() {
  static const Scene s;
  return s;
}

// One source's ring, fed by the producer thread, read by the capture.
struct FedRing {
  explicit FedRing(std::uint32_t rate) : rate_hz(rate), shared(std::make_shared<audio::capture::RingShared>(65536)),
                                         callback(shared, 1) {}
  // A factory that hands out the reader over this ring once.
  audio::capture::SourceFactory factory() {
    return audio::capture::make_source_factory(
        [this](std::optional<std::string>, const std::vector<std::string>&) -> audio::capture::SourceStartResult {
          if (handed_out.exchange(true))
            return unexpected(audio::capture::CaptureError(audio::capture::CaptureErrorKind::NoInputDevice));
          auto reader = audio::capture::ResamplingRingReader::create(
              audio::capture::RingStream{audio::capture::AsyncRingReader(shared, "bench_dropped"), rate_hz, nullptr,
                                         nullptr},
              24000, kChunk);
          auto chunks = audio::capture::ChunkStream::create(std::move(*reader));
          return audio::capture::StartedSource{std::string("bench"), std::move(*chunks)};
        });
  }
  // Producer thread: waits for room rather than dropping.
  void push(std::span<const float> block) {
    while (shared->ring.free_space() < block.size()) std::this_thread::yield();
    audio::capture::on_mic_data_f32(callback, block);
  }
  std::uint32_t rate_hz;
  std::shared_ptr<audio::capture::RingShared> shared;
  audio::capture::MicCallbackState callback;
  std::atomic<bool> handed_out{false};
};

void run_path(benchmark::State& state, bool echo) {
  core::Runtime runtime(core::null_log_sink(), {.num_workers = 1, .num_blocking = 2, .name = "bench"});
  FedRing mic(48000), ref(44100);
  audio::pipeline::CaptureServices services;
  services.runtime = &runtime;
  services.mic_source = [&](std::size_t, std::uint32_t) { return mic.factory(); };
  services.speaker_source = [&](std::size_t, std::uint32_t) { return ref.factory(); };
  auto handle = audio::pipeline::start_capture(services, audio::capture::CaptureConfig{std::nullopt, kChunk, 24000, echo});
  const auto& s = scene();
  const std::size_t frames_per_scene = s.mic48.size() / 2 / kChunk;
  std::size_t frames = 0, cancelled = 0, expected = 0, lost = 0;
  for (auto _ : state) {
    expected += frames_per_scene;
    std::thread producer([&] {
      // 10 ms blocks of each side in turn, as two devices would deliver them.
      for (std::size_t m = 0, r = 0; m < s.mic48.size() || r < s.ref44.size();) {
        const std::size_t nm = std::min<std::size_t>(480, s.mic48.size() - m);
        const std::size_t nr = std::min<std::size_t>(441, s.ref44.size() - r);
        if (nm) mic.push(std::span(s.mic48).subspan(m, nm));
        if (nr) ref.push(std::span(s.ref44).subspan(r, nr));
        m += nm;
        r += nr;
      }
    });
    // The converters keep a few samples back: a frame or two of slack.
    while (frames + 2 < expected) {
      auto e = handle->frames.next_for(10s);
      if (!e) {
        ++lost;
        break;
      }
      if (auto* f = std::get_if<audio::capture::FrameEvent>(&*e)) {
        ++frames;
        if (f->mic_echo_cancelled) ++cancelled;
      }
    }
    producer.join();
  }
  handle->frames.close();
  runtime.shutdown(5000ms);
  state.counters["x_realtime"] =
      benchmark::Counter(kSceneSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["cancelled_frames"] = static_cast<double>(cancelled);
  if (lost) state.SkipWithError("the capture stopped delivering frames");
}

void BM_CapturePipelineEchoOn(benchmark::State& state) { run_path(state, true); }
void BM_CapturePipelineEchoOff(benchmark::State& state) { run_path(state, false); }

// The floor: estimator, delay lines and canceller alone on the scene's 24 kHz pairs.
void BM_CapturePipelineFloorEstimatorAndCanceller(benchmark::State& state) {
  const auto& s = scene();
  auto model = audio::aec::EchoCancellerModel::load_embedded();
  if (!model) {
    state.SkipWithError("models did not load");
    return;
  }
  auto canceller = audio::aec::EchoCanceller::create(*model);
  auto estimator = audio::sync::new_sync_estimator(24000);
  std::vector<float> m(kChunk), r(kChunk), out(kChunk);
  for (auto _ : state) {
    for (std::size_t i = 0; i + kChunk <= s.mic24.size(); i += kChunk) {
      std::span<const float> mic(s.mic24.data() + i, kChunk), ref(s.ref24.data() + i, kChunk);
      if (estimator.feed(mic, ref).reset_canceller) canceller->reset();
      estimator.align(mic, ref, m, r);
      auto done = canceller->process(m, r, out);
      benchmark::DoNotOptimize(done);
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSceneSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CapturePipelineEchoOn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CapturePipelineFloorEstimatorAndCanceller)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CapturePipelineEchoOff)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
