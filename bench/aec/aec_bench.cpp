// Echo canceller benchmark.
//
// First prints the echo-quality table: on the same synthetic scenes (three rooms,
// 24 kHz, 480-sample chunks) our canceller with and without its residual stage,
// SpeexDSP's echo canceller with and without its residual suppressor, and the
// WebRTC audio processing echo canceller. Columns: ERLE on echo only after 3 s of
// convergence, and near-end SI-SDR during double talk (the unprocessed microphone's
// figure in the first row). Then times one 480-sample chunk of each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "audio/aec/echo_canceller.h"
#include "audio/aec/synthetic_scene.h"
#include "bench/aec/reference_cancellers.h"
#include "audio/common/stream_format.h"

namespace omvi::audio::aec {
namespace {

constexpr std::size_t kChunk = audio::common::kChunkSamples;
constexpr int kSpeexFilterSamples = 4096;  // 171 ms: covers the longest room's tail

using Processor = std::function<void(std::span<const float>, std::span<const float>, std::span<float>)>;

struct Method {
  std::string name;
  std::function<Processor()> make;
};

std::vector<float> run(const Processor& p, const SyntheticScene& s) {
  std::vector<float> out(s.mic.size(), 0.0f);
  for (std::size_t i = 0; i + kChunk <= s.mic.size(); i += kChunk) {
    p(std::span(s.mic).subspan(i, kChunk), std::span(s.ref).subspan(i, kChunk), std::span(out).subspan(i, kChunk));
  }
  return out;
}

Processor ours(bool residual) {
  static const auto model = EchoCancellerModel::load_embedded().value();
  auto c = std::make_shared<EchoCanceller>(EchoCanceller::create(model, {.residual_enabled = residual}).value());
  return [c](std::span<const float> mic, std::span<const float> ref, std::span<float> out) {
    if (!c->process(mic, ref, out)) std::fprintf(stderr, "aec_bench: our canceller failed a chunk\n");
  };
}

Processor reference(std::shared_ptr<bench::ChunkCanceller> c) {
  return [c](std::span<const float> mic, std::span<const float> ref, std::span<float> out) { c->process(mic, ref, out); };
}

const std::vector<Method>& methods() {
  static const std::vector<Method> m = {
      {"omvi (suppressor + residual)", [] { return ours(true); }},
      {"omvi (suppressor only)", [] { return ours(false); }},
      {"SpeexDSP AEC", [] { return reference(bench::make_speex_canceller(kSpeexFilterSamples, false)); }},
      {"SpeexDSP AEC + preprocessor", [] { return reference(bench::make_speex_canceller(kSpeexFilterSamples, true)); }},
      {"WebRTC APM 0.3 AEC (high)", [] { return reference(bench::make_webrtc_canceller()); }},
  };
  return m;
}

void print_quality_table() {
  const auto rooms = standard_rooms();
  std::vector<SyntheticScene> echo, dt;
  for (const auto& room : rooms) {
    echo.push_back(make_scene(SceneKind::echo_only, room, 12.0));
    dt.push_back(make_scene(SceneKind::double_talk, room, 12.0));
  }
  const auto headset = make_scene(SceneKind::double_talk, headset_room(), 12.0);
  constexpr std::size_t kMaxLag = 1024;  // each method is measured at its own best lag
  const auto sdr = [&](const std::vector<float>& out, const SyntheticScene& s, std::size_t max_lag) {
    return si_sdr_db(out, s.near, s.eval_begin, s.mic.size() - kMaxLag, 0, max_lag);
  };
  std::printf("\nEcho quality on synthetic scenes (24 kHz, 480-sample chunks). ERLE: echo only, after 3 s.\n"
              "DT SDR: near-end SI-SDR in double talk (near end from 4 s on). Headset: double talk without an\n"
              "echo path (the reference never reaches the microphone).\n");
  std::printf("%-34s", "method");
  for (const auto& room : rooms) std::printf(" | %-20s", room.name.c_str());
  std::printf(" | %-20s | %s\n", "mean", "headset");
  std::printf("%-34s", "");
  for (std::size_t r = 0; r <= rooms.size(); ++r) std::printf(" | %8s %11s", "ERLE dB", "DT SDR dB");
  std::printf(" | %s\n", "DT SDR dB");
  const auto row = [&](const std::string& name, const std::function<std::pair<double, double>(std::size_t)>& cell,
                       double headset_sdr) {
    std::printf("%-34s", name.c_str());
    double se = 0, sd = 0;
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      const auto [e, d] = cell(r);
      se += e;
      sd += d;
      std::printf(" | %8.1f %11.1f", e, d);
    }
    std::printf(" | %8.1f %11.1f | %9.1f\n", se / rooms.size(), sd / rooms.size(), headset_sdr);
    std::fflush(stdout);
  };
  row("microphone (no cancellation)", [&](std::size_t r) { return std::pair{0.0, sdr(dt[r].mic, dt[r], 0)}; },
      sdr(headset.mic, headset, 0));
  for (const auto& m : methods()) {
    row(
        m.name,
        [&](std::size_t r) {
          const double erle = erle_db(echo[r].mic, run(m.make(), echo[r]), echo[r].eval_begin);
          return std::pair{erle, sdr(run(m.make(), dt[r]), dt[r], kMaxLag)};
        },
        sdr(run(m.make(), headset), headset, kMaxLag));
  }
  std::printf("\n");
}

void BM_Chunk480(benchmark::State& state, std::size_t method) {
  const auto scene = make_scene(SceneKind::double_talk, standard_rooms()[1], 6.0);
  const auto p = methods()[method].make();
  std::vector<float> out(kChunk);
  std::size_t pos = 0;
  for (auto _ : state) {
    if (pos + kChunk > scene.mic.size()) pos = 0;
    p(std::span(scene.mic).subspan(pos, kChunk), std::span(scene.ref).subspan(pos, kChunk), out);
    benchmark::DoNotOptimize(out.data());
    pos += kChunk;
  }
  state.counters["realtime_x"] =
      benchmark::Counter(double(kChunk) / audio::common::kStreamSampleRateHz * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace
}  // namespace omvi::audio::aec

int main(int argc, char** argv) {
  using namespace omvi::audio::aec;
  benchmark::Initialize(&argc, argv);
  print_quality_table();
  for (std::size_t i = 0; i < methods().size(); ++i) {
    benchmark::RegisterBenchmark(("Chunk480/" + methods()[i].name).c_str(), BM_Chunk480, i)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
