// The device callback: 10 ms stereo blocks at 48 kHz mixed from the voice ring
// (with the delay until heard, as the sound server reports it), with and without
// a passthrough source (44.1 kHz, with an alternate stream), f32 and 16-bit;
// beside it, the floor: a plain copy of the same samples out of the ring.
// x_realtime = seconds of output mixed per second; block_percent = the part of
// a block's duration its mix takes (target: under 1 %).
#include <benchmark/benchmark.h>

#include "audio/playback/output_mixer.h"
#include "tests/support/test_signals.h"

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
    static const std::vector<float> voice = omvi::testing::voiced_words(kRate, 7, kRate);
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

constexpr int kBlocks = 50;

void set_block_counters(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kBlocks * double(kFrames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
  // The time a block's mix takes, in percent of the block's duration.
  state.counters["block_percent"] = benchmark::Counter(kBlocks * double(kFrames) / kRate / 100.0,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// One iteration mixes 50 blocks (0.5 s).
template <typename Sample>
void BM_PlaybackCallback(benchmark::State& state) {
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
  set_block_counters(state);
  const char* labels[] = {"voice only", "voice + passthrough with alternate", "voice + passthrough attenuated"};
  state.SetLabel(labels[state.range(0)]);
}

// The floor: the voice samples copied out of the ring into the stereo block,
// nothing measured or mixed.
void BM_PlaybackCallback_CopyAnchor(benchmark::State& state) {
  Setup s(0);
  std::vector<float> mono(kFrames);
  std::vector<float> block(2 * kFrames);
  for (auto _ : state) {
    state.PauseTiming();
    s.refill();
    state.ResumeTiming();
    for (int b = 0; b < kBlocks; ++b) {
      const std::size_t n = s.ring->read(std::span(mono));
      for (std::size_t f = 0; f < n; ++f) block[2 * f] = block[2 * f + 1] = mono[f];
      benchmark::DoNotOptimize(block.data());
    }
  }
  set_block_counters(state);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_PlaybackCallback, float)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_TEMPLATE(BM_PlaybackCallback, std::int16_t)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_PlaybackCallback_CopyAnchor);
BENCHMARK_MAIN();
