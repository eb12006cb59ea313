// Capture sources on a real PulseAudio server: the supervised microphone and
// system audio on the test services' server, and the loopback's choice of
// sink, its moves and its end on a private server of the test's own, with
// players outside the test's process tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <initializer_list>
#include <thread>

#include "audio/capture/device_additions.h"
#include "audio/capture/mic_source.h"
#include "audio/capture/source_supervisor.h"
#include "audio/capture/speaker_loopback.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "platform/proc/proc_process_table.h"
#include "platform/pulse/pulse_audio_system.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::capture {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using omvi::testing::ForeignPlayer;
using omvi::testing::our_recordings;
using omvi::testing::PrivatePulseServer;
using omvi::testing::ScopedModule;
using omvi::testing::ToneMicrophone;
using steady = std::chrono::steady_clock;

constexpr auto kWait = 60s;  // only a failing test waits this long

std::shared_ptr<audio::device::AudioSystem> connect(const std::string& server = "") {
  return omvi::testing::connect_test_pulse(server);
}

std::shared_ptr<const audio::device::ProcessTable> processes() { return platform::proc::make_proc_process_table(); }

bool has_sink_input_of(audio::device::AudioSystem& system, int pid) {
  auto inputs = system.sink_inputs();
  if (!inputs) return false;
  return std::any_of(inputs->begin(), inputs->end(), [&](const auto& in) { return in.process_id() == pid; });
}


// A supervisor on a runtime of its own, on the steady clock unless a test
// clock is given. The test stands in for the processing loop, which takes
// every event at once; here events wait in an unbounded channel until the test
// reads them, so that a test that does not read for a while (the chunks of a
// running source come fifty a second) never holds the supervisor up.
class Supervised {
 public:
  Supervised(CaptureSource source, std::optional<std::string> preferred, SourceFactory factory,
             core::Receiver<DeviceAdded> added = {}, core::Clock* clock = nullptr) {
    auto [ctx, crx] = core::make_unbounded_channel<SourceControl>();
    auto [etx, erx] = core::make_unbounded_channel<SourceEvent>();
    control_ = std::move(ctx);
    events_ = std::move(erx);
    SupervisorOptions options;
    options.clock = clock;
    options.device_added = std::move(added);
    options.on_step = [this](const SupervisorStep& s) {
      std::lock_guard lock(mutex_);
      steps_.push_back(s);
      cv_.notify_all();
    };
    task_ = runtime_.spawn("supervisor", supervise_source(source, std::move(preferred), std::move(factory),
                                                          std::move(crx), std::move(etx), stop_.get_token(),
                                                          std::move(options)));
  }
  ~Supervised() {
    stop_.request_stop();
    runtime_.shutdown(5s);
  }

  // The next event that is not a chunk; chunks seen on the way go to `chunks`.
  std::optional<SourceEvent> next_news(std::vector<std::vector<float>>* chunks = nullptr,
                                       std::chrono::milliseconds limit = kWait) {
    const auto deadline = steady::now() + limit;
    for (;;) {
      auto e = events_.recv_for(std::max<steady::duration>(deadline - steady::now(), 0ms));
      if (!e) return std::nullopt;
      if (auto* chunk = std::get_if<SourceChunkEvent>(&*e)) {
        if (chunks) chunks->push_back(std::move(chunk->samples));
        continue;
      }
      return std::move(*e);
    }
  }
  std::optional<std::vector<float>> next_chunk() {
    auto e = events_.recv_for(kWait);
    if (!e || !std::holds_alternative<SourceChunkEvent>(*e)) return std::nullopt;
    return std::move(std::get<SourceChunkEvent>(*e).samples);
  }
  // The first wait the supervisor begins after `*seen` waits were recorded
  // that is one of `phases`; `*seen` then counts it. Every wait is recorded,
  // so none is missed however many begin before the test looks.
  std::optional<SupervisorStep> next_wait(std::initializer_list<SupervisorPhase> phases, std::size_t* seen) {
    std::unique_lock lock(mutex_);
    std::optional<SupervisorStep> found;
    cv_.wait_for(lock, kWait, [&] {
      for (; *seen < steps_.size() && !found; ++*seen) {
        if (std::find(phases.begin(), phases.end(), steps_[*seen].phase) != phases.end()) found = steps_[*seen];
      }
      return found.has_value();
    });
    return found;
  }
  void drain() {
    while (events_.try_recv()) {
    }
  }

 private:
  core::Runtime runtime_{core::null_log_sink(), core::RuntimeConfig{1, 1, "cap"}};
  core::Sender<SourceControl> control_;
  core::Receiver<SourceEvent> events_;
  std::stop_source stop_;
  core::TaskHandle task_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SupervisorStep> steps_;
};

std::string failed_text(const std::optional<SourceEvent>& e) {
  if (!e) return "no event";
  auto* f = std::get_if<SourceFailedEvent>(&*e);
  return f ? f->error.text() : "not a Failed event";
}

struct ToneSecond {
  std::vector<float> samples;
  // Stretches of silence that broke the tone off on the way.
  int gaps = 0;
};

// Collects one second of a 1000 Hz tone from the chunks, 24,000 samples in a
// row, starting once it has arrived, and checks every chunk's size. A stretch
// of silence (what the server mixes in for a player that ran dry) starts the
// second over once the tone is back, and counts as a gap: whether a gap is
// allowed is the caller's business.
template <typename Next>
ToneSecond one_second_of_tone(Next next) {
  // A millisecond of zeros: a 1000 Hz tone is never near zero twice in a row.
  constexpr std::size_t kSilentRun = 24;
  ToneSecond second;
  bool arrived = false;
  std::size_t quiet = 0;  // near-zero samples in a row, across chunks
  for (int chunks = 0; second.samples.size() < 24000 && chunks < 1000; ++chunks) {
    auto chunk = next();
    if (!chunk) break;
    EXPECT_EQ(chunk->size(), 480u);
    float peak = 0.0f;
    bool silence = false;
    for (float v : *chunk) {
      peak = std::max(peak, std::abs(v));
      quiet = std::abs(v) < 1e-4f ? quiet + 1 : 0;
      if (quiet == kSilentRun) silence = true;
    }
    // The chunk after the first one with the tone: it may begin mid-chunk.
    if (!arrived) {
      arrived = peak > 0.4f;
      continue;
    }
    if (silence) {
      ++second.gaps;
      second.samples.clear();
      arrived = false;
      continue;
    }
    second.samples.insert(second.samples.end(), chunk->begin(), chunk->end());
  }
  return second;
}

// ---- on the test services' server

TEST(SourceSupervisorPulse, TestMicrophoneDeliversItsToneFailsWhenUnloadedAndFallsBackToTheDefault) {
  auto system = connect();
  ASSERT_TRUE(system);
  ToneMicrophone tone("omvi_sup");
  ASSERT_TRUE(tone.mic.loaded());
  ASSERT_TRUE(tone.play(*system));

  Supervised mic(CaptureSource::Mic, "omvi_sup-microphone",
                 make_mic_source_factory(real_mic_source_ops(system), 480, 24000));
  auto started = mic.next_news();
  ASSERT_TRUE(started && std::holds_alternative<SourceStartedEvent>(*started)) << failed_text(started);
  EXPECT_EQ(std::get<SourceStartedEvent>(*started).device, std::optional<std::string>("omvi_sup-microphone"));
  const auto tone_second = one_second_of_tone([&] { return mic.next_chunk(); });
  EXPECT_EQ(tone_second.gaps, 0);
  ASSERT_EQ(tone_second.samples.size(), 24000u);
  const auto fit = omvi::testing::fit_tone(tone_second.samples, 1000.0, 24000.0);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.02);
  EXPECT_LT(fit.residual_rms, 0.02);

  tone.mic.unload();
  EXPECT_EQ(failed_text(mic.next_news()), "microphone capture initialization failed: audio stream ended");
  auto fallback = mic.next_news();
  ASSERT_TRUE(fallback && std::holds_alternative<SourceStartedEvent>(*fallback)) << failed_text(fallback);
  EXPECT_EQ(std::get<SourceStartedEvent>(*fallback).device, std::optional<std::string>("Test Microphone"));
}

TEST(SpeakerLoopbackPulse, AToneAnotherProgramPlaysComesBackThroughTheSpeakerSource) {
  auto system = connect();
  ASSERT_TRUE(system);
  // A deep buffer, as a media player's: on a loaded machine pacat may not run
  // for longer than a shallow one lasts, and the server then plays silence
  // in its place. It reports each such underrun.
  ForeignPlayer player("", "omvi_speakers", ForeignPlayer::tone(1000.0, 0.5), /*loop=*/true, /*own_child=*/false,
                       /*latency_ms=*/2000, {}, /*count_underruns=*/true);
  ASSERT_TRUE(eventually([&] { return has_sink_input_of(*system, player.pid()); }, 20s));

  Supervised speaker(CaptureSource::Speaker, std::nullopt,
                     make_speaker_source_factory(system, processes(), 24000, 480));
  auto started = speaker.next_news();
  ASSERT_TRUE(started && std::holds_alternative<SourceStartedEvent>(*started)) << failed_text(started);
  EXPECT_EQ(std::get<SourceStartedEvent>(*started).source, CaptureSource::Speaker);
  EXPECT_EQ(std::get<SourceStartedEvent>(*started).device, std::nullopt);
  const int underruns_before = player.underruns();
  const auto second = one_second_of_tone([&] { return speaker.next_chunk(); });
  ASSERT_EQ(second.samples.size(), 24000u);
  // Silence in the capture is allowed only where the player itself ran dry:
  // each gap needs an underrun of its own. The capture never makes silence;
  // samples it lost or repeated would break the tone below instead.
  if (second.gaps > 0) {
    EXPECT_TRUE(eventually([&] { return player.underruns() - underruns_before >= second.gaps; }, kWait))
        << second.gaps << " silent stretches in the capture, " << player.underruns() - underruns_before
        << " underruns of the player";
  }
  // Mono played into a stereo sink comes back as the server's mono down-mix.
  const auto fit = omvi::testing::fit_tone(second.samples, 1000.0, 24000.0);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.03);
  EXPECT_LT(fit.residual_rms, 0.03);
  EXPECT_EQ(our_recordings(*system), std::vector<std::string>{"omvi_speakers.monitor"});
}

// ---- on a private server

constexpr const char* kPrivateDevices =
    "load-module module-null-sink sink_name=first rate=48000 channels=2\n"
    "load-module module-null-sink sink_name=second rate=48000 channels=2\n"
    "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1\n"
    "set-default-sink first\n";

class SpeakerLoopbackPrivate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    system_ = connect(server_.address());
    ASSERT_TRUE(system_);
  }

  // A loopback whose checks run on the test's manual clock; each check is
  // counted.
  Result<SpeakerLoopback, std::string> spawn() {
    SpeakerLoopbackOptions options;
    options.clock = &clock_;
    options.on_check = [this](const EndpointSwitch& state) {
      std::lock_guard lock(mutex_);
      ++checks_;
      current_ = state.current;
      cv_.notify_all();
    };
    return spawn_speaker_loopback(system_, processes(), options);
  }
  // Moves the clock to the next check and waits for that check to finish.
  std::string check() {
    std::unique_lock lock(mutex_);
    const int before = checks_;
    lock.unlock();
    clock_.advance(kLoopbackCheckInterval);
    lock.lock();
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return checks_ > before; })) << "no check ran";
    return current_;
  }
  std::vector<std::string> recordings() { return our_recordings(*system_); }

  PrivatePulseServer server_{kPrivateDevices};
  std::shared_ptr<audio::device::AudioSystem> system_;
  core::ManualClock clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int checks_ = 0;
  std::string current_;
};

TEST_F(SpeakerLoopbackPrivate, APlayerOnlyOnTheSecondSinkIsChosenAtStart) {
  ForeignPlayer player(server_.address(), "second");
  ASSERT_TRUE(eventually([&] { return has_sink_input_of(*system_, player.pid()); }, 20s));
  auto loopback = spawn();
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(loopback->batch_rate_hz, 24000u);
  EXPECT_EQ(recordings(), std::vector<std::string>{"second.monitor"});
  EXPECT_EQ(check(), "second");
}

TEST_F(SpeakerLoopbackPrivate, NothingPlayingRecordsTheDefaultSink) {
  auto loopback = spawn();
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(recordings(), std::vector<std::string>{"first.monitor"});
}

TEST_F(SpeakerLoopbackPrivate, APlayerStartingOnTheDefaultIsFollowedAtTheSecondCheck) {
  ForeignPlayer second(server_.address(), "second");
  ASSERT_TRUE(eventually([&] { return has_sink_input_of(*system_, second.pid()); }, 20s));
  auto loopback = spawn();
  ASSERT_TRUE(loopback) << loopback.error();
  ASSERT_EQ(recordings(), std::vector<std::string>{"second.monitor"});

  ForeignPlayer first(server_.address(), "first");
  ASSERT_TRUE(eventually([&] { return has_sink_input_of(*system_, first.pid()); }, 20s));
  EXPECT_EQ(check(), "second") << "moved at the first check";
  EXPECT_EQ(check(), "first");
  EXPECT_TRUE(eventually([&] { return recordings() == std::vector<std::string>{"first.monitor"}; }, 20s));
}

TEST_F(SpeakerLoopbackPrivate, TheTestsOwnChildPlayingIsIgnored) {
  ForeignPlayer ours(server_.address(), "second", /*own_child=*/true);
  ASSERT_TRUE(eventually([&] { return has_sink_input_of(*system_, ours.pid()); }, 20s));
  auto loopback = spawn();
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(recordings(), std::vector<std::string>{"first.monitor"});
  EXPECT_EQ(check(), "first");
  EXPECT_EQ(check(), "first");
}

TEST_F(SpeakerLoopbackPrivate, UnloadingTheCapturedSinkEndsTheStreamAtOnce) {
  ScopedModule extra("module-null-sink sink_name=extra rate=48000 channels=2", server_.address());
  ForeignPlayer player(server_.address(), "extra");
  ASSERT_TRUE(eventually([&] { return has_sink_input_of(*system_, player.pid()); }, 20s));
  auto loopback = spawn();
  ASSERT_TRUE(loopback) << loopback.error();
  ASSERT_EQ(recordings(), std::vector<std::string>{"extra.monitor"});
  RingStream ring{std::move(loopback->reader), loopback->batch_rate_hz, loopback->rate, loopback->stop_handle};
  loopback->stop_handle.reset();
  auto reader = ResamplingRingReader::create(std::move(ring), 24000, 480);
  ASSERT_TRUE(reader);

  // Nothing here watches for a stall (that is the supervisor's part): the
  // end can only come from the server's report of the unload.
  player.stop();
  extra.unload();
  const auto unloaded = steady::now();
  for (;;) {
    auto item = reader->next(unloaded + kWait);
    ASSERT_NE(item.kind, ChunkPoll::Kind::pending) << "the stream did not end";
    ASSERT_NE(item.kind, ChunkPoll::Kind::error);
    if (item.kind == ChunkPoll::Kind::end) break;
  }
}

// Dropping the handle does not wait for the server: it returns while the
// server is stopped, and the stream goes once the server runs again.
TEST_F(SpeakerLoopbackPrivate, DroppingTheHandleReturnsAtOnceAndLeavesNoStream) {
  auto loopback = spawn();
  ASSERT_TRUE(loopback) << loopback.error();
  ASSERT_EQ(recordings().size(), 1u);
  auto handle = std::make_shared<std::optional<SpeakerLoopback>>(std::move(*loopback));
  server_.pause();
  std::promise<void> dropped;
  auto done = dropped.get_future();
  std::thread dropper([handle, &dropped] {
    handle->reset();
    dropped.set_value();
  });
  const bool returned = done.wait_for(kWait) == std::future_status::ready;
  server_.resume();
  dropper.join();
  EXPECT_TRUE(returned) << "dropping the handle waited for the stopped server";
  EXPECT_TRUE(eventually([&] { return recordings().empty(); }));
}

// The start-up ends on its own against a stopped server; the error text says
// which limit ended it (how long that took is the limits' business, not a
// loaded machine's: the upper bound only ends a test that hangs).
TEST_F(SpeakerLoopbackPrivate, AServerThatDoesNotAnswerFailsTheStartUpInBoundedTime) {
  server_.pause();
  // Each server call gives up after 3 s: the first, for the default sink, fails.
  auto before = steady::now();
  auto loopback = spawn_speaker_loopback(system_, processes());
  auto took = steady::now() - before;
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error(), "Failed to get default PulseAudio sink");
  EXPECT_LT(took, kWait);

  // No report within the start-up limit, which is shorter than a call's.
  SpeakerLoopbackOptions options;
  options.startup_limit = 1s;
  before = steady::now();
  loopback = spawn_speaker_loopback(system_, processes(), options);
  took = steady::now() - before;
  server_.resume();
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error(), "Timed out initializing PulseAudio loopback stream");
  EXPECT_GE(took, 1s) << "gave up before its limit";
  EXPECT_LT(took, kWait);
}

TEST(SourceSupervisorPrivatePulse, AParkedMicrophoneStartsOnItsArrivalNotAtTheParkedRetry) {
  PrivatePulseServer server(kPrivateDevices);
  ASSERT_TRUE(server.start());
  auto system = connect(server.address());
  ASSERT_TRUE(system);
  const std::string remap =
      "module-remap-source source_name=private_mic master=mic_feed.monitor channels=1 "
      "source_properties=device.description=Private-Mic";
  auto watch = watch_device_additions(*system, audio::device::AudioFacility::source);
  ASSERT_TRUE(watch);
  auto mic_module = std::make_unique<ScopedModule>(remap, server.address());
  // The server reports the new microphone on its own time, which on a loaded
  // machine can be after the supervisor's first start: taken here, the report
  // cannot end a back-off below early.
  ASSERT_TRUE(watch->added.recv_for(kWait)) << "the microphone's arrival was not reported";

  // The supervisor's timers run on a clock that moves only when the test
  // moves it: the back-off waits pass at once, and the parked retry never
  // comes on its own.
  core::ManualClock clock;
  Supervised mic(CaptureSource::Mic, "Private-Mic", make_mic_source_factory(real_mic_source_ops(system), 480, 24000),
                 std::move(watch->added), &clock);
  auto started = mic.next_news();
  ASSERT_TRUE(started && std::holds_alternative<SourceStartedEvent>(*started)) << failed_text(started);
  mic_module->unload();
  // Gone, and no other microphone: four failures in a row park it. Each
  // back-off (1, 2 and 4 s) ends when the clock reaches its end.
  std::size_t seen = 0;
  int backoffs = 0;
  for (;;) {
    auto wait = mic.next_wait({SupervisorPhase::backing_off, SupervisorPhase::parked}, &seen);
    ASSERT_TRUE(wait && wait->until) << "the supervisor neither backed off nor parked";
    if (wait->phase == SupervisorPhase::parked) {
      EXPECT_EQ(*wait->until - clock.now(), kSourceParkedRetry);
      break;
    }
    ASSERT_LT(backoffs, 3) << "still backing off after three failures";
    EXPECT_EQ(*wait->until - clock.now(), kSourceRetryDelays[backoffs]) << "back-off " << backoffs + 1;
    ++backoffs;
    clock.set(*wait->until);
  }
  EXPECT_EQ(backoffs, 3);
  mic.drain();

  // The parked retry is 30 s away on a clock that stands: only the arrival
  // watch can start the microphone again.
  mic_module = std::make_unique<ScopedModule>(remap, server.address());
  auto back = mic.next_news();
  ASSERT_TRUE(back && std::holds_alternative<SourceStartedEvent>(*back)) << failed_text(back);
  EXPECT_EQ(std::get<SourceStartedEvent>(*back).device, std::optional<std::string>("Private-Mic"));
}

}  // namespace
}  // namespace omvi::audio::capture
