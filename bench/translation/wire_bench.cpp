// Per-frame costs of the translation stream's wire format: 50 frames a second
// go out and come back, and every service event is parsed once.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "translation/audio_frame.h"
#include "translation/stream_message.h"

namespace omvi::translation {
namespace {

// Times the three conversions of the wire format on their own, with no socket or runtime: samples
// to frame bytes, frame bytes back to samples, and event text to a message. Each benchmark
// prepares its input before the timed loop.
void BM_EncodeAudioFrame(benchmark::State& state) {
  std::vector<std::int16_t> samples(kFrameSamples, 1234);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    // The sequence number advances with each frame, as in a stream, so successive inputs differ.
    auto frame = encode_audio_frame(sequence++, samples);
    benchmark::DoNotOptimize(frame.data());
  }
  // The rate counts encoded frames, header included, not just the sample bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_EncodeAudioFrame);

void BM_DecodeAudioFrame(benchmark::State& state) {
  // Encoded once, outside the loop, so that only decoding is timed.
  auto frame = encode_audio_frame(12345, std::vector<std::int16_t>(kFrameSamples, -77));
  for (auto _ : state) {
    auto decoded = decode_audio_frame(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_DecodeAudioFrame);

void BM_ParseTranscript(benchmark::State& state) {
  const std::string text =
      R"({"type":"transcript.translated","item_id":"item_0042","text":"Guten Morgen, wie geht es Ihnen heute?","final":false})";
  for (auto _ : state) {
    auto message = parse_service_text(text);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ParseTranscript);

}  // namespace
}  // namespace omvi::translation

BENCHMARK_MAIN();
