// Tempo compression of 24 kHz speech at 1.3x: the WSOLA stage of playback
// against SoundTouch. x_realtime = seconds of input consumed per second.
#include <benchmark/benchmark.h>
#include <soundtouch/SoundTouch.h>

#include <random>
#include <vector>

#include "audio/common/sample_fifo.h"
#include "audio/dsp/tempo_compressor.h"
#include "tests/support/test_signals.h"
#include "audio/common/stream_format.h"

namespace {

constexpr double kRate = omvi::audio::common::kStreamSampleRateHz;
constexpr double kSpeed = 1.3;

// Ten seconds of speech-like sound: voiced words with a little noise, and pauses.
std::vector<float> speech_like() {
  std::mt19937 gen(42);
  std::uniform_int_distribution<std::size_t> word(150 * 24, 300 * 24), gap(60 * 24, 150 * 24);
  std::uniform_real_distribution<double> pitch(120, 300);
  std::vector<float> x;
  while (x.size() < 10 * kRate) {
    const double f = pitch(gen);
    auto w = omvi::testing::sine(f, kRate, word(gen), 0.3);
    const auto h = omvi::testing::sine(3 * f, kRate, w.size(), 0.1);
    const auto n = omvi::testing::noise(w.size(), static_cast<unsigned>(x.size()), 0.02);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] += h[i] + n[i];
    x.insert(x.end(), w.begin(), w.end());
    x.insert(x.end(), gap(gen), 0.f);
  }
  return x;
}

void BM_Tempo_Omvi(benchmark::State& state) {
  const auto x = speech_like();
  std::vector<float> out;
  out.reserve(x.size());
  for (auto _ : state) {
    omvi::audio::dsp::TempoCompressor tempo;
    omvi::audio::common::SampleFifo pending;
    pending.append(x);
    out.clear();
    while (!pending.empty() && tempo.produce(pending, kSpeed, out, 240) > 0) {
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(x.size()) / kRate, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["out_ratio"] = static_cast<double>(x.size()) / static_cast<double>(out.size());
}

// state.range(0): SoundTouch's quick seek off (0) or on (1).
void BM_Tempo_SoundTouch(benchmark::State& state) {
  const auto x = speech_like();
  std::vector<float> out(x.size() + 48000);
  std::size_t produced = 0;
  for (auto _ : state) {
    soundtouch::SoundTouch st;
    st.setSampleRate(static_cast<unsigned>(kRate));
    st.setChannels(1);
    st.setTempo(kSpeed);
    st.setSetting(SETTING_USE_QUICKSEEK, static_cast<int>(state.range(0)));
    produced = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += 480) {
      st.putSamples(x.data() + pos, static_cast<unsigned>(std::min<std::size_t>(480, x.size() - pos)));
      produced += st.receiveSamples(out.data() + produced, static_cast<unsigned>(out.size() - produced));
    }
    st.flush();
    produced += st.receiveSamples(out.data() + produced, static_cast<unsigned>(out.size() - produced));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(x.size()) / kRate, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["out_ratio"] = static_cast<double>(x.size()) / static_cast<double>(produced);
  state.SetLabel(state.range(0) ? "quick seek" : "full seek");
}

}  // namespace

BENCHMARK(BM_Tempo_Omvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tempo_SoundTouch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
