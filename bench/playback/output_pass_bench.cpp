// One pass of the playback engine's output thread: a 20 ms chunk taken in, the
// gate's decision, and the device ring refilled to 100 ms through the gate,
// time compression at 1.3x (a backlog of several seconds) and 24 -> 48 kHz
// conversion. Beside it, the floor: the windowed-sinc converter alone on the
// block a pass converts. Target: a pass under 1 ms.
//
// Between timed passes the device's side is played: 20 ms are read out of the
// ring, and the backlog is topped up so that the speed stays at its maximum.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/common/stream_format.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/playback/voice_path.h"
#include "tests/support/test_signals.h"

namespace {

using namespace omvi::audio::playback;
constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kChunk = omvi::audio::common::kChunkSamples;
constexpr std::size_t kDevicePass = kDeviceRate / 50;  // 20 ms at the device rate
constexpr std::size_t kBacklog = 4 * kVoiceRate;       // speed 1.3 needs 3.3 s buffered

const std::vector<float>& speech() {
  static const std::vector<float> x = omvi::testing::voiced_words(30 * kVoiceRate, 11, kVoiceRate, false);
  return x;
}

void BM_PlaybackOutputPass(benchmark::State& state) {
  const auto& x = speech();
  std::size_t pos = 0;
  auto next_chunk = [&] {
    if (pos + kChunk > x.size()) pos = 0;
    std::vector<float> c(x.begin() + static_cast<std::ptrdiff_t>(pos),
                         x.begin() + static_cast<std::ptrdiff_t>(pos + kChunk));
    pos += kChunk;
    return c;
  };
  auto& clock = omvi::core::steady_clock();
  VoicePath voice(clock);
  voice.set_device_rate(kDeviceRate);
  VoiceRing ring(kDeviceRate);
  std::vector<float> played(kDevicePass);
  auto device_seconds = [&] { return static_cast<double>(ring.size()) / kDeviceRate; };
  auto top_up = [&] {
    while (voice.queued_samples() < kBacklog) voice.take(next_chunk(), clock.now());
    voice.intake(device_seconds());
  };
  top_up();
  voice.decide(device_seconds());
  voice.fill(ring);

  std::size_t written = 0, consumed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)ring.read(std::span(played));
    top_up();
    std::vector<float> chunk = next_chunk();
    const std::size_t ring_before = ring.size();
    const std::size_t queued_before = voice.queued_samples() + chunk.size();
    state.ResumeTiming();

    voice.take(std::move(chunk), clock.now());
    voice.intake(device_seconds());
    voice.decide(device_seconds());
    voice.fill(ring);

    state.PauseTiming();
    written += ring.size() - ring_before;
    consumed += queued_before - voice.queued_samples();
    state.ResumeTiming();
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["device_samples_per_pass"] = static_cast<double>(written) / passes;
  // Input seconds per output second: the tempo the stage ran at.
  state.counters["speed"] = (static_cast<double>(consumed) / kVoiceRate) /
                            std::max(1e-9, static_cast<double>(written) / kDeviceRate);
}

// The floor: the converter alone on one pass's block (24 kHz in, 48 kHz out).
void BM_PlaybackOutputPass_SincAnchor(benchmark::State& state) {
  const auto& x = speech();
  omvi::audio::dsp::SincResampler resampler(kVoiceRate, kDeviceRate);
  std::vector<float> out;
  out.reserve(2 * kDevicePass);
  const std::size_t block = kDevicePass * kVoiceRate / kDeviceRate;
  std::size_t pos = 0;
  for (auto _ : state) {
    if (pos + block > x.size()) pos = 0;
    out.clear();
    resampler.push(std::span(x).subspan(pos, block), out);
    pos += block;
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_PlaybackOutputPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaybackOutputPass_SincAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
