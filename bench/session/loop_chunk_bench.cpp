// The per-chunk path of a live run's session loop.
//
// Cost: a captured chunk taken as a capture item, its levels and silence
// rules, framed into 16-bit samples and handed to the link with try_send,
// through the real loop (stand-in link, no playback): over batches of 500
// chunks, 10 s of audio, as when the loop has fallen behind, and one chunk at
// a time into a waiting loop, as in a live run; wall time, CPU time of the
// loop's thread and allocations per chunk. Anchor, same run: encode_audio_frame of the same 480
// samples, the work the translation task does next with each frame.
//
// Anchor of the one-at-a-time row, same run: the bare hand-off of a value
// to a coroutine waiting on another thread and of a frame back, the floor
// that waking a waiting loop on this machine sets.
//
// Latency the client adds: one chunk handed to the capture channel until its
// frame is read by the local fake service over loopback (the service's
// receive time stamp), through the loop and the real translation task, p50
// and p99 over 500 chunks, and the allocations per chunk on the way. Anchor,
// same run: the same frame written by a bare WebSocket client to the same
// service. paced:0 sends the next chunk as soon
// as the last frame was read; paced:1 one every 20 ms, as a live run does, so
// that every thread on the way has gone to sleep when the chunk comes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "account/key_credential.h"
#include "core/runtime.h"
#include "session/session_loop.h"
#include "session/session_task.h"
#include "session/session_test_rig.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/services/translation/raw_stream_client.h"
#include "tests/support/allocation_counter.h"
#include "translation/audio_frame.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::vector<float> speech_chunk() {
  std::vector<float> out(audio::common::kChunkSamples);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  return out;
}

double cpu_us(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// CPU time of the whole process (the loop's worker and the bench thread).
double process_cpu_us() { return cpu_us(CLOCK_PROCESS_CPUTIME_ID); }

// CPU time of the runtime's worker threads ("omvi-bench-work…"), where the
// loop runs: the kernel's per-thread clock of each (what
// pthread_getcpuclockid gives for a thread of this process).
double worker_cpu_us() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("omvi-bench-work", 0) != 0) continue;
    const auto tid = static_cast<clockid_t>(std::stol(task.path().filename().string()));
    total += cpu_us((~tid << 3) | 6);
  }
  return total;
}

// One running loop of kind "me" on a scripted full capture: with a stand-in
// link, or with the real translation task to `service`.
struct RunningLoop {
  explicit RunningLoop(omvi::testing::FakeTranslationService* service = nullptr) {
    services->runtime = &runtime;
    if (!service) services->start_link = links.factory();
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
    owned->emit = EmitContext{[live = live](const core::Json& p) {
                                if (p.value("type", "") == "status" && p.value("state", "") == "live") live->store(true);
                              },
                              std::string("bench")};
    owned->options.kind = "me";
    owned->options.your_lang = "en";
    owned->options.their_lang = "de";
    owned->params.target_language = "de";
    owned->params.source_language = "en";
    if (service) {
      owned->params.base_url = service->base_url();
      owned->params.credential = std::make_shared<account::KeyCredential>("test-key");
    }
    owned->playback_state = std::move(playback_state.second);
    owned->capture.emplace(FullCapture{std::move(handle)});
    owned->muted = std::make_shared<std::atomic<bool>>(false);
    owned->pause = std::move(pause.second);
    owned->stop = std::move(stop.second);
    auto emit = owned->emit;
    auto loop = session_loop(services, std::move(owned));
    auto body = session_task(emit, std::make_shared<RunSlot>(), 0, std::move(loop));
    task = runtime.spawn("session", std::move(body));
    if (service) {
      while (!live->load()) std::this_thread::sleep_for(1ms);
    } else {
      while (links.count() == 0) std::this_thread::sleep_for(1ms);
    }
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
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
  core::TaskHandle task;
};

void BM_LoopPerChunk(benchmark::State& state) {
  RunningLoop run;
  auto& link = run.links.at(0);
  const auto block = std::make_shared<const std::vector<float>>(speech_chunk());
  const auto quiet = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.f);
  const audio::capture::FrameEvent event{block, quiet, std::nullopt};
  const double cpu_before = process_cpu_us();
  const double worker_before = worker_cpu_us();
  const auto wall_before = std::chrono::steady_clock::now();
  omvi::testing::start_counting_allocations();
  const int batch = static_cast<int>(state.range(1));
  for (auto _ : state) {
    // The batch waits in the capture channel, so the loop runs chunk after
    // chunk as it does when it falls behind. With frame_by_frame:0 the bench
    // thread waits for the whole batch on the link; with frame_by_frame:1 it
    // waits for each frame, and each try_send of the loop wakes it (as it
    // did in the first version of this bench).
    for (int i = 0; i < batch; ++i) (void)run.capture_tx.try_send(event);
    if (state.range(0) == 1) {
      for (int i = 0; i < batch; ++i) {
        if (!link.audio.recv_for(30s)) {
          (void)omvi::testing::stop_counting_allocations();
          state.SkipWithError("a frame did not reach the link");
          return;
        }
      }
      continue;
    }
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (link.audio.size() < static_cast<std::size_t>(batch)) {
      if (std::chrono::steady_clock::now() > limit) {
        (void)omvi::testing::stop_counting_allocations();
        state.SkipWithError("the frames did not reach the link");
        return;
      }
      std::this_thread::sleep_for(20us);
    }
    for (int i = 0; i < batch; ++i) (void)link.audio.try_recv();
  }
  const double allocations = static_cast<double>(omvi::testing::stop_counting_allocations());
  const double chunks = static_cast<double>(state.iterations() * batch);
  // Every allocation of the process while the batches ran (the loop, the
  // bench thread's sends and waits), per chunk.
  state.counters["allocations_per_chunk"] = allocations / chunks;
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["process_cpu_us_per_chunk"] = (process_cpu_us() - cpu_before) / chunks;
  state.counters["loop_thread_cpu_us_per_chunk"] = (worker_cpu_us() - worker_before) / chunks;
  state.counters["wall_us_per_chunk"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_before).count() / chunks;
}
// batch:500 is a loop that has fallen behind; batch:1 one chunk at a time
// into a loop that waits for it, as in a live run (each chunk wakes it).
BENCHMARK(BM_LoopPerChunk)
    ->ArgNames({"frame_by_frame", "batch"})
    ->Args({0, 500})
    ->Args({1, 500})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Anchor for the batch:1 row, same run: the bare hand-off a live chunk cannot
// avoid. The bench thread sends a value into a channel that a coroutine on
// the same kind of runtime (one worker) waits on, and the coroutine sends a
// frame-sized reply back to the bench thread's blocking receive; no loop,
// no framing. What the batch:1 row costs above this is the loop's own.
asio::awaitable<void> echo(core::Receiver<int> in, core::Sender<translation::LinkFrame> out) {
  for (;;) {
    auto v = co_await in.recv();
    if (!v) co_return;
    (void)out.try_send(translation::LinkFrame{});
  }
}

void BM_WakeRoundTripAnchor(benchmark::State& state) {
  core::Runtime runtime{core::null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "omvi-bench"}};
  auto request = core::make_unbounded_channel<int>();
  auto reply = core::make_bounded_channel<translation::LinkFrame>(translation::kLinkAudioCapacity);
  auto task = runtime.spawn("echo", echo(std::move(request.second), std::move(reply.first)));
  auto& tx = request.first;
  auto& rx = reply.second;
  const double worker_before = worker_cpu_us();
  const auto wall_before = std::chrono::steady_clock::now();
  omvi::testing::start_counting_allocations();
  for (auto _ : state) {
    (void)tx.try_send(1);
    if (!rx.recv_for(30s)) {
      (void)omvi::testing::stop_counting_allocations();
      state.SkipWithError("no reply");
      return;
    }
  }
  const double allocations = static_cast<double>(omvi::testing::stop_counting_allocations());
  const double n = static_cast<double>(state.iterations());
  state.counters["allocations_per_chunk"] = allocations / n;
  state.counters["loop_thread_cpu_us_per_chunk"] = (worker_cpu_us() - worker_before) / n;
  state.counters["wall_us_per_chunk"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_before).count() / n;
  tx.reset();
  (void)task.join_for(30s);
  runtime.shutdown(5s);
}
BENCHMARK(BM_WakeRoundTripAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

constexpr int kLatencyChunks = 500;

// Waits until the service has read one more frame and returns how long after
// `sent` it read it.
double service_read_us(const omvi::testing::FakeTranslationService& service, std::size_t before,
                       std::chrono::steady_clock::time_point sent) {
  while (service.frames_received() == before) std::this_thread::yield();
  const auto frames = service.frames();
  return std::chrono::duration<double, std::micro>(frames.back().at - sent).count();
}

void set_percentiles(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Holds the bench thread until 20 ms after the last send when paced.
struct Pace {
  explicit Pace(bool on) : on(on) {}
  void next() {
    if (!on) return;
    std::this_thread::sleep_until(last + std::chrono::milliseconds(20));
    last = std::chrono::steady_clock::now();
  }
  bool on;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Both latency rows and their anchors: back to back and at live pace.
void latency_rows(benchmark::internal::Benchmark* b) {
  b->ArgName("paced")->Arg(0)->Arg(1)->Iterations(kLatencyChunks)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// Also counts the allocations per chunk of the whole client path (loop,
// task, service session, connection); the fake service's thread and the
// bench thread are left out.
void BM_ChunkToServiceLatency(benchmark::State& state) {
  omvi::testing::FakeTranslationService service;
  RunningLoop run(&service);
  if (!service.server().run_on_server_thread([] { thread_local omvi::testing::UncountedThread uncounted; })) {
    state.SkipWithError("the service's thread did not answer");
    return;
  }
  omvi::testing::UncountedThread uncounted;
  const auto block = std::make_shared<const std::vector<float>>(speech_chunk());
  const auto quiet = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.f);
  const audio::capture::FrameEvent event{block, quiet, std::nullopt};
  std::vector<double> us;
  us.reserve(kLatencyChunks);
  Pace pace(state.range(0) == 1);
  omvi::testing::start_counting_allocations();
  for (auto _ : state) {
    pace.next();
    const std::size_t before = service.frames_received();
    const auto sent = std::chrono::steady_clock::now();
    (void)run.capture_tx.try_send(event);
    us.push_back(service_read_us(service, before, sent));
  }
  const double allocations = static_cast<double>(omvi::testing::stop_counting_allocations());
  state.counters["allocations_per_chunk"] = allocations / static_cast<double>(state.iterations());
  set_percentiles(state, std::move(us));
}
BENCHMARK(BM_ChunkToServiceLatency)->Apply(latency_rows);

void BM_RawSendToServiceLatencyAnchor(benchmark::State& state) {
  omvi::testing::FakeTranslationService service;
  omvi::testing::RawStreamClient client(service);
  std::vector<std::int16_t> samples(audio::common::kChunkSamples);
  const auto chunk = speech_chunk();
  for (std::size_t i = 0; i < chunk.size(); ++i) samples[i] = to_frame_sample(chunk[i]);
  std::uint64_t sequence = 0;
  std::vector<double> us;
  us.reserve(kLatencyChunks);
  Pace pace(state.range(0) == 1);
  for (auto _ : state) {
    pace.next();
    const auto bytes = translation::encode_audio_frame(sequence++, samples);
    const std::size_t before = service.frames_received();
    const auto sent = std::chrono::steady_clock::now();
    client.write(boost::asio::buffer(bytes));
    us.push_back(service_read_us(service, before, sent));
  }
  set_percentiles(state, std::move(us));
}
BENCHMARK(BM_RawSendToServiceLatencyAnchor)->Apply(latency_rows);

}  // namespace
}  // namespace omvi::session

BENCHMARK_MAIN();
