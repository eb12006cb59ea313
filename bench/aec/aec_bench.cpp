// Echo canceller benchmark.
//
// First prints the echo-quality table: on the same generated scenes (three rooms
// and a headset, 24 kHz, 480-sample chunks, the measuring seed) our canceller with
// and without its residual stage, SpeexDSP's echo canceller with and without its
// residual suppressor, and the WebRTC audio processing echo canceller. One row per
// room and method: ERLE on echo only after 3 s of convergence, and near-end SI-SDR
// during double talk with its gain over the unprocessed microphone. Then times one
// 480-sample chunk of each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <optional>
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

// `make` builds a new processor on each call, so what a canceller adapted to in one scene can't
// leak into the next measurement.
struct Method {
  std::string name;
  std::function<Processor()> make;
};

// Feeds whole chunks only; a shorter tail is not processed and stays zero in the output. With 1000
// samples the chunks start at 0 and 480, and the last 40 samples stay silent. The reference must
// be at least as long as the microphone signal.
std::vector<float> run(const Processor& p, const SyntheticScene& s) {
  std::vector<float> out(s.mic.size(), 0.0f);
  for (std::size_t i = 0; i + kChunk <= s.mic.size(); i += kChunk) {
    p(std::span(s.mic).subspan(i, kChunk), std::span(s.ref).subspan(i, kChunk), std::span(out).subspan(i, kChunk));
  }
  return out;
}

// The model is loaded once, on the first call, while each call creates its own canceller. The
// canceller sits in a shared_ptr because std::function needs a copyable callable. A failed chunk
// is only reported on stderr and the run goes on.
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

// The position in this list identifies a method everywhere else: it indexes the rows of `cells`
// and is the argument given to BM_Chunk480.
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

struct Cell {
  std::optional<double> erle_db;  // none for the headset, which has no echo
  double dt_sdr_db = 0.0;
  double dt_gain_db = 0.0;
};

void print_row(const std::string& room, const std::string& method, const Cell& c) {
  std::printf("%-12s | %-30s | ", room.c_str(), method.c_str());
  if (c.erle_db) {
    std::printf("%7.1f", *c.erle_db);
  } else {
    std::printf("%7s", "-");
  }
  std::printf(" | %9.1f | %+10.1f\n", c.dt_sdr_db, c.dt_gain_db);
}

void print_quality_table() {
  const auto rooms = standard_rooms();
  std::vector<SyntheticScene> echo, dt;
  for (const auto& room : rooms) {
    echo.push_back(make_scene(SceneKind::echo_only, room, 12.0, kMeasuringSeed));
    dt.push_back(make_scene(SceneKind::double_talk, room, 12.0, kMeasuringSeed));
  }
  const auto headset = make_scene(SceneKind::double_talk, headset_room(), 12.0, kMeasuringSeed);
  // The scored range ends this many samples before the end of the signal, so shifting by the
  // largest lag stays inside it. The unprocessed microphone is scored over the same range, which
  // keeps the gain a like-for-like difference.
  constexpr std::size_t kMaxLag = 1024;  // each method is measured at its own best lag
  const auto sdr = [&](const std::vector<float>& out, const SyntheticScene& s, std::size_t max_lag) {
    return si_sdr_db(out, s.near, s.eval_begin, s.mic.size() - kMaxLag, 0, max_lag);
  };
  std::printf("\nEcho quality on generated scenes (24 kHz, 480-sample chunks, speech-spectrum test signal, measuring\n"
              "seed %u; constants are tuned on other seeds). ERLE: echo only, after 3 s. DT SDR: near-end SI-SDR in\n"
              "double talk (near end from 4 s on); gain: over the unprocessed microphone (a loss when negative).\n"
              "The headset has no echo path: the reference never reaches the microphone.\n\n",
              kMeasuringSeed);
  std::printf("%-12s | %-30s | %7s | %9s | %10s\n", "room", "method", "ERLE dB", "DT SDR dB", "DT gain dB");
  std::vector<double> mic_sdr;
  // The raw microphone has passed through no method that could delay it, so its baseline is taken
  // at lag 0.
  for (std::size_t r = 0; r < rooms.size(); ++r) mic_sdr.push_back(sdr(dt[r].mic, dt[r], 0));
  const double headset_mic_sdr = sdr(headset.mic, headset, 0);

  // Indexed by method, then room; the headset's cell comes last, at index rooms.size().
  std::vector<std::vector<Cell>> cells(methods().size());
  for (std::size_t m = 0; m < methods().size(); ++m) {
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      Cell c;
      // Echo-only and double-talk runs each start from an unadapted canceller, so both include
      // convergence from the beginning.
      c.erle_db = erle_db(echo[r].mic, run(methods()[m].make(), echo[r]), echo[r].eval_begin);
      c.dt_sdr_db = sdr(run(methods()[m].make(), dt[r]), dt[r], kMaxLag);
      c.dt_gain_db = c.dt_sdr_db - mic_sdr[r];
      cells[m].push_back(c);
    }
    Cell h;
    h.dt_sdr_db = sdr(run(methods()[m].make(), headset), headset, kMaxLag);
    h.dt_gain_db = h.dt_sdr_db - headset_mic_sdr;
    cells[m].push_back(h);
  }
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    // The microphone compared with itself gives 0 dB for both ERLE and gain.
    print_row(rooms[r].name, "microphone (no cancellation)", {0.0, mic_sdr[r], 0.0});
    for (std::size_t m = 0; m < methods().size(); ++m) print_row(rooms[r].name, methods()[m].name, cells[m][r]);
  }
  for (std::size_t m = 0; m < methods().size(); ++m) {
    // ERLE starts at 0.0 rather than empty because the loop adds through the optional. The mean
    // covers the rooms only, leaving out the headset, whose ERLE is empty. It averages the dB
    // figures themselves: 20, 30 and 40 dB give 30 dB.
    Cell mean{0.0, 0.0, 0.0};
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      *mean.erle_db += *cells[m][r].erle_db / rooms.size();
      mean.dt_sdr_db += cells[m][r].dt_sdr_db / rooms.size();
      mean.dt_gain_db += cells[m][r].dt_gain_db / rooms.size();
    }
    print_row("mean", methods()[m].name, mean);
  }
  print_row("headset", "microphone (no cancellation)", {std::nullopt, headset_mic_sdr, 0.0});
  for (std::size_t m = 0; m < methods().size(); ++m) print_row("headset", methods()[m].name, cells[m][rooms.size()]);
  std::printf("\n");
  std::fflush(stdout);
}

// The scene and canceller are made before the timed loop, so only processing is measured. The
// canceller keeps its state between iterations, and the position returns to 0 when no whole chunk
// is left.
void BM_Chunk480(benchmark::State& state, std::size_t method) {
  const auto scene = make_scene(SceneKind::double_talk, standard_rooms()[1], 6.0, kMeasuringSeed);
  const auto p = methods()[method].make();
  std::vector<float> out(kChunk);
  std::size_t pos = 0;
  for (auto _ : state) {
    if (pos + kChunk > scene.mic.size()) pos = 0;
    p(std::span(scene.mic).subspan(pos, kChunk), std::span(scene.ref).subspan(pos, kChunk), out);
    benchmark::DoNotOptimize(out.data());
    pos += kChunk;
  }
  // Seconds of audio processed per second of run time. A chunk is 480 / 24000 = 0.02 s, so 100 us
  // per chunk would show as 200.
  state.counters["realtime_x"] =
      benchmark::Counter(double(kChunk) / audio::common::kStreamSampleRateHz * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace
}  // namespace omvi::audio::aec

// The benchmark library takes its own flags out of argv first. The quality table is then printed
// whatever the benchmark filter selects, and the timings must be registered before
// RunSpecifiedBenchmarks can find them.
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
