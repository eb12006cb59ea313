// Tempo compression of 24 kHz speech at 1.3x: the WSOLA stage of playback
// against SoundTouch. x_realtime = seconds of input consumed per second.
#include <benchmark/benchmark.h>
#include <soundtouch/SoundTouch.h>

#include <vector>

#include "audio/common/sample_fifo.h"
#include "audio/dsp/tempo_compressor.h"
#include "tests/support/test_signals.h"
#include "audio/common/stream_format.h"

namespace {

// Times two tempo compressors on the same kind of input, ten seconds of speech-like sound at one
// fixed speed. Each iteration builds a new processor, feeds it the whole signal and collects all
// it gives, so set-up is part of the time and no state passes between iterations. The output
// length of the last iteration then shows the speed-up really reached.
constexpr double kRate = omvi::audio::common::kStreamSampleRateHz;
constexpr double kSpeed = 1.3;

// Ten seconds of speech-like sound: voiced words and pauses.
std::vector<float> speech() {
  return omvi::testing::voiced_words(static_cast<std::size_t>(10 * kRate), 42, static_cast<std::uint32_t>(kRate));
}

void BM_Tempo_Omvi(benchmark::State& state) {
  const auto x = speech();
  std::vector<float> out;
  out.reserve(x.size());
  for (auto _ : state) {
    omvi::audio::dsp::TempoCompressor tempo;
    omvi::audio::common::SampleFifo pending;
    pending.append(x);
    out.clear();
    // Stops when the input is used up or when a call produces nothing, so a remainder too short to
    // process cannot keep the loop running.
    while (!pending.empty() && tempo.produce(pending, kSpeed, out, 240) > 0) {
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(x.size()) / kRate, benchmark::Counter::kIsIterationInvariantRate);
  // Input over output length, so a value near 1.3 means the requested speed was met: 240000
  // samples should leave about 184615.
  state.counters["out_ratio"] = static_cast<double>(x.size()) / static_cast<double>(out.size());
}

// state.range(0): SoundTouch's quick seek off (0) or on (1).
void BM_Tempo_SoundTouch(benchmark::State& state) {
  const auto x = speech();
  // Compression shortens the signal, so the input length plus 48000 samples leaves ample room.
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
      // Collects whatever is ready after each block, possibly nothing, and places it behind the
      // earlier output.
      produced += st.receiveSamples(out.data() + produced, static_cast<unsigned>(out.size() - produced));
    }
    // Pushes the samples still inside the pipeline to the output; without it the last receive
    // would miss the end of the signal.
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
