// The playback engine on a real PulseAudio server, heard through the monitors
// of the test services' null sinks: the tone that comes out, flushes, muting, a
// default sink that changes rate mid-utterance, a sink that goes away and comes
// back, and a server that is killed and restarted (a private one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/playback/playback_engine.h"
#include "platform/pulse/pulse_audio_system.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::playback {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using omvi::testing::run_command;

// Records one source (a sink's monitor) as mono at its rate.
class Recorder {
 public:
  Recorder(audio::device::AudioSystem& audio, const std::string& source, std::uint32_t rate) : rate_(rate) {
    audio::device::RecordStreamConfig config;
    config.device = source;
    config.sample_rate_hz = rate;
    config.num_channels = 1;
    config.stream_name = "engine test recorder";
    audio::device::RecordCallbacks cb;
    cb.on_data = [this](std::span<const float> x) {
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), x.begin(), x.end());
    };
    auto s = audio.open_record(config, std::move(cb));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (s) stream_ = std::move(*s);
  }
  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Waits until `seconds` more have been recorded.
  bool record_for(double seconds) {
    const std::size_t want = size() + static_cast<std::size_t>(seconds * rate_);
    return eventually([&] { return size() >= want; });
  }
  std::uint32_t rate() const { return rate_; }

 private:
  std::uint32_t rate_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::unique_ptr<audio::device::RecordStream> stream_;
};

// Seconds of 10 ms windows whose RMS is above `threshold`.
double seconds_sounding(std::span<const float> x, std::uint32_t rate, double threshold = 0.1) {
  const std::size_t w = rate / 100;
  std::size_t windows = 0;
  for (std::size_t at = 0; at + w <= x.size(); at += w)
    if (omvi::testing::rms(x.subspan(at, w)) > threshold) ++windows;
  return static_cast<double>(windows) * 0.01;
}

// A tone whose frequency rises linearly over the utterance, so that every
// period heard tells which moment of the utterance it is: played twice or not
// at all shows as such, whatever the server's underruns and the monitors' edges
// do to the time the tone sounds. Pitch-keeping tempo compression keeps it too.
struct Sweep {
  static constexpr double kStartHz = 300.0;
  static constexpr double kHzPerSecond = 1000.0;
  static constexpr double kAmplitude = 0.5;

  static std::vector<float> make(double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * 24000));
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / 24000.0;
      const double phase = 2.0 * std::numbers::pi * (kStartHz * t + 0.5 * kHzPerSecond * t * t);
      x[i] = static_cast<float>(kAmplitude * std::sin(phase));
    }
    return x;
  }

  // The moment of the utterance (seconds from its start) of every clean full
  // period in `x`, in the order heard. A period counts when it runs between
  // two rising zero crossings with the tone's own amplitude: silence, and the
  // partial periods where playback stopped, started or was spliced, are left out.
  static std::vector<double> moments(std::span<const float> x, std::uint32_t rate) {
    std::vector<double> out;
    double last_crossing = -1.0;
    float peak = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) {
      peak = std::max(peak, std::abs(x[i]));
      if (!(x[i - 1] < 0.0f && x[i] >= 0.0f)) continue;
      const double crossing = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (last_crossing >= 0.0 && std::abs(peak - kAmplitude) < 0.05) {
        const double hz = static_cast<double>(rate) / (crossing - last_crossing);
        out.push_back((hz - kStartHz) / kHzPerSecond);
      }
      last_crossing = crossing;
      peak = 0.0f;
    }
    return out;
  }
};

// Whether the moment of period `i` agrees with the period before or after it
// (within 5 ms of the utterance): a period spoilt by a splice, or by the start
// of a stream, seldom agrees with a neighbour.
bool confirmed(const std::vector<double>& moments, std::size_t i) {
  return (i > 0 && std::abs(moments[i] - moments[i - 1]) < 0.005) ||
         (i + 1 < moments.size() && std::abs(moments[i + 1] - moments[i]) < 0.005);
}

// Which 10 ms slices of a `seconds` long utterance were heard: two confirmed
// periods in a slice are needed.
std::vector<bool> slices_heard(const std::vector<double>& moments, double seconds) {
  std::vector<int> periods(static_cast<std::size_t>(std::lround(seconds * 100)), 0);
  for (std::size_t i = 0; i < moments.size(); ++i)
    if (moments[i] >= 0.0 && moments[i] < seconds && confirmed(moments, i))
      ++periods[static_cast<std::size_t>(moments[i] * 100)];
  std::vector<bool> heard(periods.size());
  for (std::size_t k = 0; k < periods.size(); ++k) heard[k] = periods[k] >= 2;
  return heard;
}

// Seconds by which the utterance went back within one recording: each step
// back of more than a slice. Only a moment that the periods on both sides
// confirm counts, so that spoilt periods neither step back nor ahead.
double seconds_repeated_within(const std::vector<double>& moments) {
  double repeated = 0.0, furthest = -1.0;
  for (std::size_t i = 1; i + 1 < moments.size(); ++i) {
    if (std::abs(moments[i + 1] - moments[i]) >= 0.005 || std::abs(moments[i] - moments[i - 1]) >= 0.005) continue;
    if (furthest - moments[i] > 0.01) {
      repeated += furthest - moments[i];
      furthest = moments[i];
    }
    furthest = std::max(furthest, moments[i]);
  }
  return repeated;
}

// Sends a tone in 20 ms chunks at real pace on its own thread.
class Feeder {
 public:
  Feeder(PlaybackHandle& handle, double seconds, double freq = 1000.0, double lead_s = 0.1)
      : Feeder(handle, omvi::testing::sine(freq, 24000, static_cast<std::size_t>(seconds * 24000), 0.5), lead_s) {}
  Feeder(PlaybackHandle& handle, std::vector<float> x, double lead_s = 0.1)
      : thread_([&handle, x = std::move(x), lead_s, done = done_](std::stop_token stop) {
          const auto t0 = std::chrono::steady_clock::now();
          const auto lead = static_cast<std::size_t>(lead_s / 0.02);
          for (std::size_t k = 0; k * 480 < x.size() && !stop.stop_requested(); ++k) {
            if (k >= lead) std::this_thread::sleep_until(t0 + (k - lead) * 20ms);
            const auto end = std::min(x.size(), (k + 1) * 480);
            handle.send_audio({x.begin() + static_cast<std::ptrdiff_t>(k * 480), x.begin() + static_cast<std::ptrdiff_t>(end)});
          }
          done->store(true);
        }) {}
  bool wait_done() {
    return eventually([&] { return done_->load(); }, 30000ms);
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

// The engine on a PulseAudio server of the test's own with two speakers, as
// the test services' server has: these tests change the default sink and
// measure what the sinks play, which on a shared server other tests' sound
// reaches too (a web page's film played into the 44.1 kHz sink while it was
// the default there, and the tone measured there was someone else's).
class PlaybackEnginePulseTest : public ::testing::Test {
 protected:
  static constexpr const char* kSpeakers =
      "load-module module-null-sink sink_name=omvi_speakers rate=48000 channels=2\n"
      "load-module module-null-sink sink_name=omvi_speakers_44k rate=44100 channels=2\n"
      "set-default-sink omvi_speakers\n";

  void SetUp() override {
    ASSERT_TRUE(server_.start()) << "could not start a private PulseAudio server";
    audio_ = omvi::testing::connect_test_pulse(server_.address());
    ASSERT_TRUE(audio_);
  }
  // pactl's exit status.
  std::string set_default_sink(const std::string& name) {
    return run_command("pactl -s " + server_.address() + " set-default-sink " + name + " >/dev/null 2>&1; echo $?");
  }

  omvi::testing::PrivatePulseServer server_{kSpeakers};
  std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> volume_ = std::make_shared<std::atomic<std::uint8_t>>(100);
  std::shared_ptr<audio::device::AudioSystem> audio_;
};

TEST_F(PlaybackEnginePulseTest, ToneOnThe44kSinkHasItsFrequencyAndAmplitudeWithoutAGap) {
  ASSERT_EQ(set_default_sink("omvi_speakers_44k"), "0");
  Recorder rec(*audio_, "omvi_speakers_44k.monitor", 44100);
  auto handle = start_playback(audio_, core::steady_clock(), muted_, volume_, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  {
    // A 0.1 s lead, as a stream that arrives ahead of playback has: without
    // one, every late wake-up of this feeding thread on a loaded machine
    // leaves the engine nothing to play and shows up as a hole in the tone.
    // The backlog (lead and the 0.1 s device ring) stays under 0.3 s, where
    // the tone is played unchanged.
    Feeder feed(*handle, 2.0, 1000.0, 0.1);
    ASSERT_TRUE(feed.wait_done());
  }
  ASSERT_TRUE(eventually([&] { return handle->shared().queued_24k.load() == 0; }));
  ASSERT_TRUE(rec.record_for(0.3));
  const auto x = rec.samples();
  std::size_t first = x.size(), last = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i]) > 0.05f) {
      first = std::min(first, i);
      last = i;
    }
  ASSERT_LT(first, last);
  // Every 20 ms window of the middle is the sine at its amplitude (a window
  // with a click, a hole or another frequency leaves a residual). The splices
  // of tempo compression (when a stalled, loaded machine lets the backlog pass
  // 0.3 s) and server underruns break single windows: the median must be clean
  // (20 dB: on a machine loaded to 6 runnable threads a core, the 20 ms server
  // buffer underruns often enough to break a good share of the windows; a wrong
  // frequency, rate or a click in every block gives about 0 dB).
  const std::span<const float> middle(x.data() + first + 4410, last - first - 8820);
  const auto fit = omvi::testing::fit_tone_windows(middle, 1000.0, 44100.0, 882, 0.5);
  EXPECT_NEAR(fit.median_amplitude, 0.5, 0.03);
  EXPECT_GT(fit.median_snr_db, 20.0);
  std::cout << "clean windows: " << fit.clean_share * 100 << " %\n";
  // Nothing is played twice, and nothing is lost beyond what compression takes
  // out. Measured as the tone's energy over that of one second of it, so that
  // the server's underruns on a loaded machine (silence inside the span, and
  // 10 ms windows that are only partly tone) neither add nor take away time.
  double energy = 0.0;
  for (std::size_t i = first; i <= last; ++i) energy += static_cast<double>(x[i]) * x[i];
  const double sounding = energy / (0.5 * fit.median_amplitude * fit.median_amplitude * 44100.0);
  EXPECT_LE(sounding, 2.02);
  EXPECT_GE(sounding, 1.75);
}

TEST_F(PlaybackEnginePulseTest, FlushAcksAndNothingIsLeftQueued) {
  auto handle = start_playback(audio_, core::steady_clock(), muted_, volume_, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  const auto x = omvi::testing::sine(1000.0, 24000, 24000, 0.5);
  ASSERT_TRUE(handle->send_audio(x));
  ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > 0; }));
  auto [ack_tx, ack_rx] = core::make_oneshot<std::monostate>();
  ASSERT_TRUE(handle->send(PlaybackFlush{std::move(ack_tx)}));
  ASSERT_TRUE(ack_rx.recv_for(5s));
  EXPECT_TRUE(eventually([&] { return handle->shared().queued_24k.load() == 0; }));
}

TEST_F(PlaybackEnginePulseTest, MutedIsSilent) {
  Recorder rec(*audio_, "omvi_speakers.monitor", 48000);
  muted_->store(true);
  auto handle = start_playback(audio_, core::steady_clock(), muted_, volume_, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  {
    Feeder feed(*handle, 0.6);
    ASSERT_TRUE(feed.wait_done());
  }
  ASSERT_TRUE(rec.record_for(0.2));
  EXPECT_LT(omvi::testing::rms(rec.samples()), 1e-4);
  EXPECT_EQ(handle->shared().last_audible_ms.load(), 0u);
}

TEST_F(PlaybackEnginePulseTest, DefaultSinkChangingRateMidUtteranceLosesAndRepeatsNothing) {
  constexpr double kSeconds = 3.0;
  Recorder rec48(*audio_, "omvi_speakers.monitor", 48000);
  Recorder rec44(*audio_, "omvi_speakers_44k.monitor", 44100);
  auto handle = start_playback(audio_, core::steady_clock(), muted_, volume_, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  {
    Feeder feed(*handle, Sweep::make(kSeconds));
    ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > 0; }));
    const auto first = handle->shared().last_audible_ms.load();
    ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > first + 1000; }));
    ASSERT_EQ(set_default_sink("omvi_speakers_44k"), "0");
    ASSERT_TRUE(feed.wait_done());
  }
  ASSERT_TRUE(eventually([&] { return handle->shared().queued_24k.load() == 0; }));
  // The null sink renders a good while after it was given the samples.
  ASSERT_TRUE(rec44.record_for(1.0));
  const auto moments48 = Sweep::moments(rec48.samples(), 48000);
  const auto moments44 = Sweep::moments(rec44.samples(), 44100);
  const auto heard48 = slices_heard(moments48, kSeconds);
  const auto heard44 = slices_heard(moments44, kSeconds);
  std::size_t on48 = 0, on44 = 0, on_both = 0, on_either = 0, gap = 0, longest_gap = 0;
  for (std::size_t k = 0; k < heard48.size(); ++k) {
    on48 += heard48[k];
    on44 += heard44[k];
    on_both += heard48[k] && heard44[k];
    on_either += heard48[k] || heard44[k];
    gap = heard48[k] || heard44[k] ? 0 : gap + 1;
    longest_gap = std::max(longest_gap, gap);
  }
  std::cout << "10 ms slices on 48 kHz: " << on48 << ", on 44.1 kHz: " << on44 << ", on both: " << on_both
            << ", on neither: " << heard48.size() - on_either << " (longest run " << longest_gap << ")\n";
  double last48 = -1.0, first44 = kSeconds;
  for (std::size_t i = 0; i < moments48.size(); ++i)
    if (confirmed(moments48, i)) last48 = std::max(last48, moments48[i]);
  for (std::size_t i = 0; i < moments44.size(); ++i)
    if (confirmed(moments44, i)) first44 = std::min(first44, moments44[i]);
  std::cout << "48 kHz heard up to " << last48 * 1000 << " ms, 44.1 kHz from " << first44 * 1000 << " ms\n";
  EXPECT_GT(on48, 20u);
  EXPECT_GT(on44, 20u);
  // Nothing twice: not on both sinks, and not twice on one. Period by period,
  // what the 44.1 kHz sink starts with follows what the 48 kHz sink ended with
  // (measured at most 1.6 ms back on a loaded machine: a period's moment is the
  // mean over it). By slices, the move marks one slice on both, or two when it
  // falls within that blur of a slice's edge.
  EXPECT_LT(last48 - first44, 0.005);
  EXPECT_LE(on_both, 2u);
  EXPECT_LE(seconds_repeated_within(moments48), 0.0);
  EXPECT_LE(seconds_repeated_within(moments44), 0.0);
  // Nothing lost either. Tempo compression (of the backlog that builds up
  // while the stream moves) skips under 10 ms of the utterance at a time, with
  // kept audio between skips, which can take out single slices, never three in
  // a row; audio dropped at the move would.
  EXPECT_LE(longest_gap, 2u);
  EXPECT_GE(on_either, 260u);
}

// ---------------------------------------------------------------- a private server

class PlaybackEnginePrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << "could not start a private PulseAudio server";
    audio_ = omvi::testing::connect_test_pulse(server_.address());
    ASSERT_TRUE(audio_);
  }
  std::string pactl(const std::string& args) {
    return run_command("pactl -s " + server_.address() + " " + args + " 2>&1; echo $?");
  }

  omvi::testing::PrivatePulseServer server_;
  std::shared_ptr<audio::device::AudioSystem> audio_;
  std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> volume_ = std::make_shared<std::atomic<std::uint8_t>>(100);
  omvi::testing::CapturingLogSink log_;
};

TEST_F(PlaybackEnginePrivateServerTest, NoSinkFailsWithNoAudioOutputAtOnce) {
  ASSERT_EQ(pactl("unload-module module-null-sink"), "0");
  // The engine's clock stands still: a start that waited on it for a sink
  // would run into the start's own limit, which fails with another text.
  core::ManualClock clock;
  auto handle = start_playback(audio_, clock, muted_, volume_, std::nullopt);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "no audio output");
}

// How soon a retry comes (kDeviceRetryInterval of the engine's clock, so a new
// sink plays within 1.5 s) is checked on a test clock in
// PlaybackEngineTest.ALostOutputIsRetriedOnItsClockAndANewSinkPlaysFromTheNextTry;
// here the real server shows that the first retry after the sink exists takes
// it and that the tone comes out of it.
TEST_F(PlaybackEnginePrivateServerTest, UnloadedSinkSetsNoOutputAndANewSinkPlaysWithinASecondAndAHalf) {
  auto handle = start_playback(audio_, core::steady_clock(), muted_, volume_, std::nullopt, log_);
  ASSERT_TRUE(handle) << handle.error();
  // Enough tone for every wait below to run to its limit on a loaded machine.
  Feeder feed(*handle, 30.0);
  ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > 0; }));
  ASSERT_EQ(pactl("unload-module module-null-sink"), "0");
  ASSERT_TRUE(eventually([&] { return handle->shared().no_output.load(); }));
  EXPECT_TRUE(log_.contains("playback: no audio output")) << log_.text();

  // The engine's retry may take the new sink before pactl returns, so its line
  // is looked for from a marker written before the load; the failures that
  // still count are those after the load returned.
  log_.write(core::LogLevel::info, "test", "loading a sink");
  ASSERT_EQ(pactl("load-module module-null-sink sink_name=new_sink rate=44100 channels=2").back(), '0');
  log_.write(core::LogLevel::info, "test", "sink loaded");
  const auto heard_before = handle->shared().last_audible_ms.load();
  ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > heard_before + 50; }))
      << "level " << handle->shared().level.load() << " queued " << handle->shared().queued_24k.load() << "\n"
      << log_.text();
  EXPECT_FALSE(handle->shared().no_output.load());
  // At most one attempt fails after the load: one that had asked the server
  // before the sink was there.
  const auto lines = log_.lines();
  const auto loading = std::find(lines.begin(), lines.end(), "test: loading a sink");
  const auto loaded = std::find(loading, lines.end(), "test: sink loaded");
  ASSERT_NE(loaded, lines.end());
  EXPECT_LE(std::count(loaded, lines.end(), "playback: no audio output"), 1) << log_.text();
  EXPECT_NE(std::find(loading, lines.end(), "playback: playing on new_sink at 44100 Hz"), lines.end()) << log_.text();
  Recorder rec(*audio_, "new_sink.monitor", 44100);
  EXPECT_TRUE(eventually([&] { return seconds_sounding(rec.samples(), 44100) > 0.1; }))
      << "the new sink carries no tone";
}

TEST_F(PlaybackEnginePrivateServerTest, ARestartedServerPlaysAgain) {
  auto handle = start_playback(audio_, core::steady_clock(), muted_, volume_, std::nullopt, log_);
  ASSERT_TRUE(handle) << handle.error();
  Feeder feed(*handle, 30.0);
  ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > 0; }));
  server_.kill();
  ASSERT_TRUE(eventually([&] { return handle->shared().no_output.load(); }));
  ASSERT_TRUE(server_.start());
  const auto heard_before = handle->shared().last_audible_ms.load();
  ASSERT_TRUE(eventually([&] { return handle->shared().last_audible_ms.load() > heard_before + 50; }));
  EXPECT_FALSE(handle->shared().no_output.load());
}

}  // namespace
}  // namespace omvi::audio::playback
