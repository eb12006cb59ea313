// Throughput of the capture path's per-sample work, as a multiple of real time
// (the "x_realtime" counter: seconds of audio handled per second of run time),
// beside libsoxr doing the same conversion on the same input.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <vector>

#include "audio/capture/mic_callbacks.h"
#include "audio/capture/resampling_ring_reader.h"
#include "audio/common/stream_format.h"
#include "audio/dsp/polynomial_converter.h"
#include "tests/support/test_signals.h"

namespace {

using namespace omvi;

constexpr std::size_t kChunk = audio::common::kChunkSamples;

void set_realtime(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Our cubic converter, 480-sample input chunks. Args: input rate, output rate.
void BM_PolynomialConverter(benchmark::State& state) {
  const double in_rate = static_cast<double>(state.range(0)), out_rate = static_cast<double>(state.range(1));
  const auto input = testing::sine(997.0, in_rate, static_cast<std::size_t>(in_rate));  // one second
  auto conv = audio::dsp::new_polynomial_converter(out_rate / in_rate, kChunk);
  std::vector<float> out(conv->output_frames_max());
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + kChunk <= input.size(); pos += kChunk) {
      auto n = conv->process(std::span<const float>(input.data() + pos, kChunk), out);
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  set_realtime(state, static_cast<double>(input.size() / kChunk * kChunk) / in_rate);
}
BENCHMARK(BM_PolynomialConverter)->Args({48000, 24000})->Args({44100, 24000})->Args({16000, 24000});

// libsoxr on the same input in the same chunks. Third arg: 0 quick (cubic), 1 high quality.
void BM_Soxr(benchmark::State& state) {
  const double in_rate = static_cast<double>(state.range(0)), out_rate = static_cast<double>(state.range(1));
  const auto input = testing::sine(997.0, in_rate, static_cast<std::size_t>(in_rate));
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(state.range(2) ? SOXR_HQ : SOXR_QQ, 0);
  soxr_error_t err = nullptr;
  soxr_t soxr = soxr_create(in_rate, out_rate, 1, &err, &io, &q, nullptr);
  if (err) {
    state.SkipWithError(err);
    return;
  }
  std::vector<float> out(kChunk * 4);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + kChunk <= input.size(); pos += kChunk) {
      std::size_t done = 0;
      soxr_process(soxr, input.data() + pos, kChunk, nullptr, out.data(), out.size(), &done);
      benchmark::DoNotOptimize(done);
    }
  }
  soxr_delete(soxr);
  set_realtime(state, static_cast<double>(input.size() / kChunk * kChunk) / in_rate);
}
BENCHMARK(BM_Soxr)->Args({48000, 24000, 0})->Args({48000, 24000, 1})->Args({44100, 24000, 0})->Args({44100, 24000, 1});

class NullWaker final : public audio::common::WakeTarget {
 public:
  void wake() noexcept override {}
};

// The ring reader's per-sample loop: one second pushed into the ring the way the
// device callback does (10 ms blocks), then read out as 480-sample chunks.
// Args: source rate, target rate (equal: pass-through).
void BM_ReaderLoop(benchmark::State& state) {
  const auto in_rate = static_cast<std::uint32_t>(state.range(0));
  const auto out_rate = static_cast<std::uint32_t>(state.range(1));
  const auto input = testing::sine(997.0, in_rate, in_rate);
  auto shared = std::make_shared<audio::capture::RingShared>(audio::capture::kMicRingSamples);
  audio::capture::MicCallbackState callback(shared, 1);
  auto reader = audio::capture::ResamplingRingReader::create(
      audio::capture::RingStream{audio::capture::AsyncRingReader(shared, "bench_dropped"), in_rate, nullptr, nullptr}, out_rate,
      kChunk);
  auto waker = std::make_shared<NullWaker>();
  const std::size_t block = in_rate / 100;
  std::size_t chunks = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + block <= input.size(); pos += block) {
      audio::capture::on_mic_data_f32(callback, std::span<const float>(input.data() + pos, block));
      for (;;) {
        auto item = reader->poll(waker);
        if (item.kind != audio::capture::ChunkPoll::Kind::chunk) break;
        ++chunks;
        benchmark::DoNotOptimize(item.samples.data());
      }
    }
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  set_realtime(state, 1.0);
}
BENCHMARK(BM_ReaderLoop)->Args({24000, 24000})->Args({48000, 24000})->Args({44100, 24000});

// The device callback: stereo float mixed to mono into the ring, then drained.
void BM_MicCallbackStereo(benchmark::State& state) {
  auto shared = std::make_shared<audio::capture::RingShared>(audio::capture::kMicRingSamples);
  audio::capture::MicCallbackState callback(shared, 2);
  const auto mono = testing::sine(997.0, 48000, 48000);
  std::vector<float> stereo(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  std::vector<float> sink(4800);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < stereo.size(); pos += 960) {
      audio::capture::on_mic_data_f32(callback, std::span<const float>(stereo.data() + pos, 960));
      shared->ring.read(sink);
    }
  }
  set_realtime(state, 1.0);
}
BENCHMARK(BM_MicCallbackStereo);

}  // namespace

BENCHMARK_MAIN();
