// The device-block mix: 10 ms stereo blocks at 48 kHz from the voice ring, with
// and without a passthrough source (44.1 kHz, with an alternate stream), f32 and
// 16-bit. x_realtime = seconds of output mixed per second; the time per block is
// 1 / blocks_per_second.
#include <benchmark/benchmark.h>

#include "audio/playback/output_mixer.h"

namespace {

using namespace omvi::audio::playback;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 480;

struct Setup {
  // passthrough: 0 none, 1 with an alternate stream, 2 attenuation only.
  explicit Setup(int passthrough)
      : shared(omvi::core::steady_clock(), std::make_shared<std::atomic<bool>>(false),
               std::make_shared<std::atomic<std::uint8_t>>(30)),
        ring(std::make_shared<VoiceRing>(kRate)),
        mixer(shared, ring, 2, kRate) {
    mixer.set_enabled(true);
    if (passthrough) {
      primary = std::make_shared<PassthroughRing>(kRate);
      if (passthrough == 1) alternate = std::make_shared<PassthroughRing>(kRate);
      shared.install_passthrough(PassthroughSource(primary, alternate, 0, 44100));
      shared.passthrough_enabled = true;
    }
  }
  // Fills the rings (producer work, outside the timing).
  void refill() {
    static const std::vector<float> voice(kRate, 0.2f);
    ring->write(std::span(voice).first(kRate - ring->size()));
    while (primary && primary->size() < kRate) {
      primary->push({key, 0.1f, 0.1f});
      if (alternate) alternate->push({key, 0.02f, 0.02f});
      ++key;
    }
  }
  PlaybackShared shared;
  std::shared_ptr<VoiceRing> ring;
  OutputMixer mixer;
  std::shared_ptr<PassthroughRing> primary, alternate;
  std::uint64_t key = 0;
};

// One iteration mixes 50 blocks (0.5 s); blocks_per_second is the block rate.
template <typename Sample>
void BM_Mix(benchmark::State& state) {
  constexpr int kBlocks = 50;
  Setup s(static_cast<int>(state.range(0)));
  std::vector<Sample> block(2 * kFrames);
  for (auto _ : state) {
    state.PauseTiming();
    s.refill();
    state.ResumeTiming();
    for (int b = 0; b < kBlocks; ++b) {
      s.mixer.mix(std::span(block), std::chrono::milliseconds(20));
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kBlocks * double(kFrames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["blocks_per_second"] = benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate);
  const char* labels[] = {"voice only", "voice + passthrough with alternate", "voice + passthrough attenuated"};
  state.SetLabel(labels[state.range(0)]);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Mix, float)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_TEMPLATE(BM_Mix, std::int16_t)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
