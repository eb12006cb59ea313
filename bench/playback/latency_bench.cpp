// The latency the playback engine adds on a real sound server, measured against
// a bare playback stream on the same sink.
//
// Tone bursts go out alternately through the engine (as Audio messages, alone
// or within a steady 20 ms feed of silence) and through an anchor: a plain stream
// with a 10 ms buffer whose callback writes a burst the moment it is handed
// one. The sink's monitor records both. For each pair, the engine's onset minus
// the anchor's onset (in the recording), less the time between the engine's
// send and the anchor's write, is the latency the engine adds over the bare
// device path. "in_process" is the part from the send to the device callback
// writing the first audible block. Target: p95 of the added latency under 40 ms.
//
// Needs the test services' PulseAudio (scripts/services.sh run …).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "audio/common/stream_format.h"
#include "audio/playback/playback_engine.h"
#include "platform/pulse/pulse_audio_system.h"

namespace {

using namespace std::chrono_literals;
using namespace omvi::audio;
using Clock = omvi::core::Clock;

constexpr std::uint32_t kRate = 48000;
constexpr int kBursts = 50;
constexpr std::size_t kChunk = omvi::audio::common::kChunkSamples;
constexpr auto kChunkDuration = std::chrono::milliseconds(omvi::audio::common::kChunkMs);
constexpr int kBurstChunks = 3;
constexpr auto kBurstLength = kBurstChunks * kChunkDuration;
constexpr int kPeriodChunks = 50;  // a burst every second, the anchor's half a second after it
constexpr auto kSpacing = kPeriodChunks * kChunkDuration / 2;
constexpr double kOnsetThreshold = 0.2;  // the bursts have an amplitude of 0.5
constexpr double kEngineHz = 1000.0, kAnchorHz = 700.0;
constexpr std::size_t kQuietBefore = kRate / 10;  // an onset follows 100 ms of quiet
constexpr std::size_t kSettleSamples = kRate / 5;  // the recording's first 200 ms hold no burst (only start-up clicks)

// A burst with 3 ms raised-cosine edges, so that its onset does not splatter
// into the other tone's band.
std::vector<float> tone(std::uint32_t rate, std::chrono::milliseconds length, double hz) {
  std::vector<float> x(static_cast<std::size_t>(rate * length.count() / 1000));
  const std::size_t edge = rate * 3 / 1000;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t from_edge = std::min(i, x.size() - 1 - i);
    const double gain =
        from_edge >= edge ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / edge);
    x[i] = static_cast<float>(0.5 * gain * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return x;
}

// The sink's monitor, recorded as mono into a buffer reserved up front.
class MonitorRecorder {
 public:
  MonitorRecorder(device::AudioSystem& audio, const std::string& source, std::size_t capacity) {
    samples_.reserve(capacity);
    device::RecordStreamConfig config;
    config.device = source;
    config.sample_rate_hz = kRate;
    config.num_channels = 1;
    config.stream_name = "latency bench recorder";
    device::RecordCallbacks cb;
    cb.on_data = [this](std::span<const float> x) {
      std::lock_guard lock(mutex_);
      const std::size_t n = std::min(x.size(), samples_.capacity() - samples_.size());
      samples_.insert(samples_.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto s = audio.open_record(config, std::move(cb));
    if (s) stream_ = std::move(*s);
    else error_ = s.error().message;
  }
  const std::string& error() const { return error_; }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Closes the stream (outside the lock its callback takes), then hands over
  // what it recorded.
  std::vector<float> take() {
    stream_.reset();
    std::lock_guard lock(mutex_);
    return std::move(samples_);
  }

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
  std::string error_;
  std::unique_ptr<device::RecordStream> stream_;
};

// A bare stream that writes a burst at the start of the first block after it
// is handed one, and notes when it did.
class Anchor {
 public:
  Anchor(device::AudioSystem& audio, const std::string& sink, std::uint32_t channels)
      : burst_(tone(kRate, kBurstLength, kAnchorHz)), channels_(channels) {
    device::PlaybackStreamConfig config;
    config.device = sink;
    config.sample_rate_hz = kRate;
    config.num_channels = channels;
    config.latency_ms = 10;
    config.stream_name = "latency bench anchor";
    device::PlaybackCallbacks cb;
    cb.on_need = [this](std::span<float> out, std::chrono::microseconds) {
      std::fill(out.begin(), out.end(), 0.f);
      if (!playing_ && given_.exchange(false)) {
        playing_ = true;
        position_ = 0;
        written_at_.store(omvi::core::steady_clock().now().time_since_epoch().count());
      }
      if (!playing_) return;
      const std::size_t frames = out.size() / channels_;
      for (std::size_t f = 0; f < frames && position_ < burst_.size(); ++f, ++position_)
        for (std::size_t c = 0; c < channels_; ++c) out[f * channels_ + c] = burst_[position_];
      if (position_ >= burst_.size()) playing_ = false;
    };
    auto s = audio.open_playback(config, std::move(cb));
    if (s) stream_ = std::move(*s);
    else error_ = s.error().message;
  }
  const std::string& error() const { return error_; }
  void give() {
    written_at_.store(0);
    given_.store(true);
  }
  // The time the burst was written, once it has been.
  std::optional<Clock::time_point> written_at() const {
    const auto v = written_at_.load();
    if (v == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  std::vector<float> burst_;
  std::size_t channels_;
  std::atomic<bool> given_{false};
  std::atomic<Clock::duration::rep> written_at_{0};
  bool playing_ = false;  // audio thread only
  std::size_t position_ = 0;
  std::string error_;
  std::unique_ptr<device::PlaybackStream> stream_;
};

// Where a tone at `hz` starts in the recording: the amplitude of that tone in a
// 10 ms Hann window, stepped by 1 ms, rising above the threshold after 100 ms
// below it. The engine's and the anchor's tones differ, so their bursts are
// told apart even when they overlap; both are found the same way, so the
// window's own delay cancels in their difference.
std::vector<std::size_t> onsets(const std::vector<float>& x, double hz) {
  constexpr std::size_t kWindow = kRate / 100, kHop = kRate / 1000;
  std::vector<double> c(kWindow), s(kWindow);
  double norm = 0.0;
  for (std::size_t i = 0; i < kWindow; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWindow);
    c[i] = w * std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
    s[i] = w * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
    norm += w;
  }
  std::vector<std::size_t> found;
  std::size_t quiet = kQuietBefore;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kHop) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < kWindow; ++i) {
      re += c[i] * x[at + i];
      im += s[i] * x[at + i];
    }
    const double amplitude = 2.0 * std::hypot(re, im) / norm;
    if (amplitude > kOnsetThreshold) {
      if (quiet >= kQuietBefore) found.push_back(at);
      quiet = 0;
    } else {
      quiet += kHop;
    }
  }
  return found;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_PlaybackLatency(benchmark::State& state) {
  auto connected = omvi::platform::pulse::connect_pulse_audio({});
  if (!connected) {
    state.SkipWithError(("no sound server (run under scripts/services.sh): " + connected.error().message).c_str());
    return;
  }
  std::shared_ptr<device::AudioSystem> audio = *connected;
  auto info = audio->server_info();
  if (!info || info->default_sink_name.empty()) {
    state.SkipWithError("the sound server has no default sink");
    return;
  }
  auto sink = audio->sink_by_name(info->default_sink_name);
  if (!sink) {
    state.SkipWithError(sink.error().message.c_str());
    return;
  }
  auto& clock = omvi::core::steady_clock();
  const std::vector<float> burst_samples = tone(omvi::audio::common::kStreamSampleRateHz, kBurstLength, kEngineHz);

  const bool steady_feed = state.range(0) != 0;
  state.SetLabel(steady_feed ? "steady 20 ms feed" : "bursts alone");
  std::vector<double> added, in_process;
  for (auto _ : state) {
    const auto total = (kBursts * 2 + 4) * kSpacing + std::chrono::seconds(10);  // with room for start-up
    const auto recording_from = clock.now();
    MonitorRecorder recorder(*audio, sink->monitor_source_name,
                             static_cast<std::size_t>(kRate * std::chrono::duration<double>(total).count()));
    if (!recorder.error().empty()) {
      state.SkipWithError(("monitor: " + recorder.error()).c_str());
      return;
    }
    Anchor anchor(*audio, sink->name, std::max<std::uint32_t>(sink->num_channels, 1));
    if (!anchor.error().empty()) {
      state.SkipWithError(("anchor: " + anchor.error()).c_str());
      return;
    }
    auto started = playback::start_playback(audio, clock, std::make_shared<std::atomic<bool>>(false),
                                            std::make_shared<std::atomic<std::uint8_t>>(100), std::nullopt);
    if (!started) {
      state.SkipWithError(("engine: " + started.error()).c_str());
      return;
    }
    std::optional<playback::PlaybackHandle> engine(std::move(*started));
    std::this_thread::sleep_for(2 * kSpacing);  // the streams settle

    // A burst goes to the engine at the start of each period, the anchor's half
    // a period later. With the steady feed the engine also gets silence in
    // between, a 20 ms chunk every 20 ms, as over a healthy link that keeps
    // sending; without it, only the bursts.
    const std::vector<float> quiet(kChunk, 0.f);
    std::vector<Clock::duration> send_to_write(kBursts);
    std::vector<Clock::time_point> written_at(kBursts);
    std::optional<std::pair<Clock::time_point, std::uint64_t>> engine_wait;  // sent at, last audible before
    std::optional<Clock::time_point> anchor_sent;  // when the engine's burst of this period went out
    std::optional<int> anchor_wait;                // the burst whose anchor write is awaited
    const auto start = clock.now();
    for (int i = 0; i < kBursts * kPeriodChunks; ++i) {
      const auto deadline = start + i * kChunkDuration;
      while (clock.now() < deadline) {
        if (anchor_wait) {
          if (auto written = anchor.written_at()) {
            send_to_write[*anchor_wait] = *written - *anchor_sent;
            written_at[*anchor_wait] = *written;
            anchor_wait.reset();
          }
        }
        if (engine_wait && engine->shared().last_audible_ms.load() != engine_wait->second) {
          in_process.push_back(ms(clock.now() - engine_wait->first));
          engine_wait.reset();
        }
        std::this_thread::yield();
      }
      const int burst = i / kPeriodChunks;
      const int phase = i % kPeriodChunks;
      if (phase < kBurstChunks) {
        if (phase == 0) engine_wait.emplace(clock.now(), engine->shared().last_audible_ms.load());
        const auto at = burst_samples.begin() + static_cast<std::ptrdiff_t>(phase * kChunk);
        engine->send_audio(std::vector<float>(at, at + static_cast<std::ptrdiff_t>(kChunk)));
        if (phase == 0) anchor_sent = engine_wait->first;
      } else if (steady_feed) {
        engine->send_audio(quiet);
      }
      if (phase == kPeriodChunks / 2) {
        anchor.give();
        anchor_wait = burst;
      }
    }
    // The monitor delivers in fragments, some way behind: wait until it has
    // brought everything up to a moment after the last burst.
    const auto wanted = static_cast<std::size_t>(
        kRate * std::chrono::duration<double>(clock.now() - recording_from + 2 * kSpacing).count());
    for (int i = 0; i < 200 && recorder.size() < wanted; ++i) std::this_thread::sleep_for(50ms);
    engine.reset();
    const auto recording = recorder.take();

    auto engine_onsets = onsets(recording, kEngineHz);
    auto anchor_onsets = onsets(recording, kAnchorHz);
    for (auto* v : {&engine_onsets, &anchor_onsets})
      std::erase_if(*v, [&](std::size_t at) { return at < kSettleSamples; });
    // Each onset belongs to the burst whose anchor write it follows by the
    // recording's own delay, which is the same for every burst: taken as the
    // median over the anchor's onsets. A burst the recording lost (an overrun
    // under load) is left out rather than paired with its neighbour.
    auto position_of = [&](Clock::time_point t) { return kRate * std::chrono::duration<double>(t - recording_from).count(); };
    auto last_written_before = [&](double at) {
      int found = -1;
      for (int b = 0; b < kBursts; ++b)
        if (written_at[b] != Clock::time_point{} && position_of(written_at[b]) <= at) found = b;
      return found;
    };
    std::vector<double> delays;
    for (auto at : anchor_onsets)
      if (int b = last_written_before(static_cast<double>(at)); b >= 0)
        delays.push_back(static_cast<double>(at) - position_of(written_at[b]));
    if (delays.empty()) {
      state.SkipWithError("no anchor burst was heard");
      return;
    }
    const double recording_delay = percentile(delays, 0.5);
    const double period = kRate * std::chrono::duration<double>(kPeriodChunks * kChunkDuration).count();
    auto burst_of = [&](double at, double expected_before_anchor) {
      // The nearest burst whose anchor would be heard `expected_before_anchor` later.
      int best = -1;
      double best_distance = period / 2;
      for (int b = 0; b < kBursts; ++b) {
        if (written_at[b] == Clock::time_point{}) continue;
        const double d = std::abs(at + expected_before_anchor - position_of(written_at[b]) - recording_delay);
        if (d < best_distance) best = b, best_distance = d;
      }
      return best;
    };
    std::vector<std::optional<double>> engine_at(kBursts), anchor_at(kBursts);
    for (auto at : anchor_onsets)
      if (int b = burst_of(static_cast<double>(at), 0.0); b >= 0) anchor_at[b] = static_cast<double>(at);
    for (auto at : engine_onsets)
      if (int b = burst_of(static_cast<double>(at), period / 2); b >= 0) engine_at[b] = static_cast<double>(at);
    for (int b = 0; b < kBursts; ++b) {
      if (!engine_at[b] || !anchor_at[b]) continue;
      const double apart_ms = 1000.0 * (*anchor_at[b] - *engine_at[b]) / kRate;
      added.push_back(ms(send_to_write[b]) - apart_ms);
    }
    if (added.size() < kBursts * 9 / 10) {
      state.SkipWithError(("heard only " + std::to_string(added.size()) + " of " + std::to_string(kBursts) +
                           " burst pairs")
                              .c_str());
      return;
    }
  }
  state.counters["added_ms_median"] = percentile(added, 0.5);
  state.counters["added_ms_p95"] = percentile(added, 0.95);
  state.counters["in_process_ms_median"] = percentile(in_process, 0.5);
  state.counters["in_process_ms_p95"] = percentile(in_process, 0.95);
  state.counters["bursts"] = static_cast<double>(added.size());
}

}  // namespace

BENCHMARK(BM_PlaybackLatency)->ArgName("steady_feed")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
