// The input frame path of a live run: frames through the translation task,
// its stream session and connection into the local fake service over
// loopback, against raw WebSocket writes of the same 976-byte frames to the
// same service in the same run. 50 frames are one second of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/services/translation/raw_stream_client.h"
#include "tests/support/capturing_log_sink.h"
#include "translation/audio_frame.h"
#include "translation/translation_task.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
constexpr int kBatch = 500;  // one full link: 10 s of audio

// The key credential's behaviour: the same token every time.
class FixedKey final : public account::Credential {
 public:
  boost::asio::awaitable<Result<std::string, account::CredentialError>> access_token(bool) override {
    co_return std::string("test-key");
  }
};

void wait_received(const testing::FakeTranslationService& service, std::size_t target) {
  while (service.frames_received() < target) std::this_thread::sleep_for(100us);
}

void set_rates(benchmark::State& state) {
  const auto frames = static_cast<double>(state.iterations() * kBatch);
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["x_real_time"] = benchmark::Counter(frames * 0.020, benchmark::Counter::kIsRate);
}

void BM_FramesThroughTheTask(benchmark::State& state) {
  testing::FakeTranslationService service;
  testing::CapturingLogSink log;
  core::Runtime runtime(log, {.num_workers = 2, .num_blocking = 1, .name = "omvi-bench"});
  TranslationParams params;
  params.base_url = service.base_url();
  params.target_language = "de";
  params.credential = std::make_shared<FixedKey>();
  auto link = start_translation_task(runtime, params);
  auto first = link.events.recv_for(30s);  // Connecting
  while (auto e = link.events.recv_for(30s)) {
    if (std::holds_alternative<translation_event::Live>(*e)) break;
  }
  LinkFrame frame;
  frame.fill(1234);
  std::size_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!link.audio.send_for(frame, 10s)) {
        state.SkipWithError("the link refused a frame");
        return;
      }
    }
    sent += kBatch;
    wait_received(service, sent);
  }
  set_rates(state);
  link = {};
  runtime.shutdown(5s);
}
BENCHMARK(BM_FramesThroughTheTask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWebSocketWrites(benchmark::State& state) {
  testing::FakeTranslationService service;
  testing::RawStreamClient client(service);
  const FrameBytes bytes = encode_audio_frame(0, std::vector<std::int16_t>(kFrameSamples, 1234));
  std::size_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) client.write(boost::asio::buffer(bytes));
    sent += kBatch;
    wait_received(service, sent);
  }
  set_rates(state);
}
BENCHMARK(BM_RawWebSocketWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace omvi::translation

BENCHMARK_MAIN();
