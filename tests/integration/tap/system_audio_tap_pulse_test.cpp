// The system-audio tap on a private PulseAudio server: other programs (players
// started in their own session, so they are not our descendants) are heard,
// Omvi's own playback is not; silence becomes paced zero chunks; a consumer that
// stops reading costs counted chunks; a lost consumer or server ends the thread;
// the gain Omvi's ducking applied is undone, also for audio that a starved tap
// reads late.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/ducking/ducking_loop.h"
#include "audio/playback/playback_engine.h"
#include "audio/tap/system_audio_tap.h"
#include "platform/proc/proc_process_table.h"
#include "platform/pulse/pulse_audio_system.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/counting_audio_system.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::tap {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using omvi::testing::ForeignPlayer;
using omvi::testing::run_command;

// The median per-chunk amplitude of a tone in the tap's output: a player that
// runs dry for a moment on a loaded machine leaves gaps that would drag a plain
// RMS down and make a later, equal level look louder.
double amplitude(std::span<const float> x, double freq) {
  return omvi::testing::fit_tone_windows(x, freq, 24000, 480, 0.5).median_amplitude;
}

// The real steady clock, with sleeps the test can hold: a tap held in its
// wake-up sleep is a tap thread that a busy machine does not let run, while
// the server goes on delivering.
class HeldClock final : public core::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline, std::stop_token stop = {}) override {
    {
      std::unique_lock lock(mutex_);
      ++parked_;
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return !held_; });
      --parked_;
    }
    return core::steady_clock().sleep_until(deadline, std::move(stop));
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a sleeper is held.
  bool wait_until_parked(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ && parked_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool held_ = false;
  int parked_ = 0;
};

class SystemAudioTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << "could not start a private PulseAudio server";
    audio_ = omvi::testing::connect_test_pulse(server_.address());
    ASSERT_TRUE(audio_);
  }

  TapSources sources() {
    TapSources s;
    s.audio = audio_;
    s.processes = platform::proc::make_proc_process_table();
    s.clock = &core::steady_clock();
    s.duck_gains = duck_;
    return s;
  }

  // Starts the tap with a channel of `capacity` chunks.
  void start(std::size_t capacity = 256, core::Clock* clock = nullptr,
             std::shared_ptr<audio::device::AudioSystem> audio = nullptr) {
    auto [tx, rx] = core::make_bounded_channel<TapChunk>(capacity);
    rx_ = std::move(rx);
    auto s = sources();
    if (clock) s.clock = clock;
    if (audio) s.audio = std::move(audio);
    auto tap = start_system_audio_tap(std::move(s), std::move(tx), status_);
    ASSERT_TRUE(tap) << tap.error();
    tap_.emplace(std::move(*tap));
  }

  // The next `seconds` of tap output as one signal.
  std::vector<float> collect(double seconds, std::uint64_t* real = nullptr) {
    std::vector<float> out;
    const auto want = static_cast<std::size_t>(seconds * 24000);
    while (out.size() < want) {
      auto c = rx_.recv_for(5s);
      if (!c) break;
      out.insert(out.end(), c->samples.begin(), c->samples.end());
      if (real) *real += c->real;
    }
    return out;
  }

  // Skips the chunks that the tap made before `at`.
  bool skip_until(core::Clock::time_point at) {
    for (;;) {
      auto c = rx_.recv_for(5s);
      if (!c) return false;
      if (c->captured_at >= at) return true;
    }
  }

  // The level of `freq` over the next half second, from a stretch in which
  // the player reported no underrun, the tap filled no gap and lost no audio:
  // a player that ran dry leaves silence in the sink, a server that could not
  // deliver in time leaves the tap a gap to fill with zeros, lost audio
  // leaves a jump in the tone's phase (a chunk across one fits lower), and a
  // window of any of them says nothing about the gain the tap undid. Empty
  // when every try had one.
  std::optional<double> clean_amplitude(const ForeignPlayer& player, double freq) {
    const auto heard = clean_window({&player});
    if (!heard) return std::nullopt;
    return amplitude(*heard, freq);
  }
  // The same half second, of players playing together.
  std::optional<std::vector<float>> clean_window(std::initializer_list<const ForeignPlayer*> players) {
    const auto underruns = [&] {
      int n = 0;
      for (const auto* p : players) n += p->underruns();
      return n;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int before = underruns();
      const auto lost = status_->skipped_frames.load();
      std::uint64_t real = 0;
      const auto heard = collect(0.5, &real);
      // A chunk's worth of slack: marks and resampled samples need not line up.
      const bool all_real = real + common::kChunkSamples >= heard.size();
      if (underruns() == before && heard.size() >= 12000 && all_real && status_->skipped_frames.load() == lost)
        return heard;
    }
    return std::nullopt;
  }

  // A tone at half scale from a program in a session of its own (not a
  // descendant of this process).
  std::unique_ptr<ForeignPlayer> tone_player(double freq, const std::string& sink = "private_sink") {
    return std::make_unique<ForeignPlayer>(server_.address(), sink, /*own_child=*/false, freq, 0.5);
  }

  // A deep buffer and counted underruns, for the tests that compare levels.
  std::unique_ptr<ForeignPlayer> counted_player(double freq, const std::string& sink = "private_sink") {
    return std::make_unique<ForeignPlayer>(server_.address(), sink, ForeignPlayer::tone(freq, 0.5),
                                           /*loop=*/true, /*own_child=*/false, /*latency_ms=*/1000,
                                           std::vector<std::string>{}, /*count_underruns=*/true);
  }

  // Sets the player's gain the way the ducking thread does.
  void duck(std::uint32_t index, float gain) {
    duck_->announce(index, gain);
    ASSERT_TRUE(audio_->set_sink_input_volume(index, gain));
    duck_->confirm(index);
  }

  // The one stream playing.
  std::optional<std::uint32_t> only_stream() {
    auto inputs = audio_->sink_inputs();
    if (!inputs || inputs->size() != 1) return std::nullopt;
    return inputs->front().index;
  }

  // For a failure message: the streams the server plays and what the tap
  // counted.
  std::string what_plays() {
    return "streams:\n" + run_command("pactl -s " + server_.address() + " list short sink-inputs") +
           "recordings:\n" + run_command("pactl -s " + server_.address() + " list short source-outputs") +
           "\ntap: skipped " + std::to_string(status_->skipped_frames.load()) + ", holes " +
           std::to_string(status_->discontinuities.load()) + ", error " + status_->error().value_or("none");
  }

  // Skips chunks until `freq` is heard in one.
  bool wait_for_tone(double freq) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = rx_.recv_for(30s);
      if (!c) return false;
      if (omvi::testing::fit_tone(c->samples, freq, 24000).amplitude > 0.3) return true;
    }
    return false;
  }

  omvi::testing::PrivatePulseServer server_;
  std::shared_ptr<audio::device::AudioSystem> audio_;
  std::shared_ptr<TapStatus> status_ = std::make_shared<TapStatus>();
  std::shared_ptr<DuckGains> duck_ = std::make_shared<DuckGains>(core::steady_clock());
  core::Receiver<TapChunk> rx_;
  std::optional<SystemAudioTap> tap_;
};

TEST_F(SystemAudioTapTest, NothingPlayingGivesZeroChunksAtRealPace) {
  // The tap's clock moves only by hand, one wake at a time once the tap sleeps:
  // a second of it must give a second of zero chunks, however slow the machine.
  omvi::testing::TestClock clock;
  start(256, &clock);
  ASSERT_TRUE(tap_);
  // The tap looks at its stop flag only when it wakes: however the test ends,
  // it is dropped while the clock keeps moving.
  struct DropTap {
    std::optional<SystemAudioTap>& tap;
    omvi::testing::TestClock& clock;
    ~DropTap() {
      std::atomic<bool> ended{false};
      std::thread ender([&] {
        tap.reset();
        ended = true;
      });
      while (!ended) {
        if (clock.wait_for_sleeper(clock.now() + kTapWake, 100ms)) clock.advance(kTapWake);
      }
      ender.join();
    }
  } drop_tap{tap_, clock};
  const auto wakes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock.wait_for_sleeper(clock.now() + kTapWake, 60s)) << "the tap did not sleep again";
      clock.advance(kTapWake);
    }
    // The last wake is done once the tap sleeps again.
    ASSERT_TRUE(clock.wait_for_sleeper(clock.now() + kTapWake, 60s));
  };
  const auto take_all = [&] {
    std::size_t chunks = 0;
    while (auto c = rx_.try_recv()) {
      ++chunks;
      EXPECT_EQ(c->real, 0u);
      for (float v : c->samples) EXPECT_EQ(v, 0.f);
    }
    return chunks;
  };
  wakes(50);
  EXPECT_GT(take_all(), 0u) << "no zero chunks in the first half second";
  wakes(100);
  const std::size_t per_second = take_all();
  EXPECT_GE(per_second, 49u);
  EXPECT_LE(per_second, 51u);
}

TEST_F(SystemAudioTapTest, HearsAForeignPlayerButNotOurOwnPlayback) {
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto volume = std::make_shared<std::atomic<std::uint8_t>>(100);
  auto engine = playback::start_playback(audio_, core::steady_clock(), muted, volume, std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  const auto far_player = counted_player(700.0);
  start();
  ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
  // Our engine plays 1,300 Hz on the same sink meanwhile, and still does when
  // the window ends (3 s at a time: with 30 s sent at once, it had nothing
  // left to play 5 s later, which was not looked into).
  const auto ours = omvi::testing::sine(1300.0, 24000, 24000 * 3, 0.5);
  std::optional<std::vector<float>> heard;
  for (int attempt = 0; attempt < 3 && !heard; ++attempt) {
    for (std::size_t at = 0; at < ours.size(); at += 480) engine->send_audio({ours.begin() + at, ours.begin() + at + 480});
    ASSERT_TRUE(eventually([&] { return engine->shared().last_audible_ms.load() > 0; }));
    // Half a second of captured audio in which the player did not run dry
    // (on a busy machine it can, and its sink then plays silence, which the
    // tap rightly hears).
    heard = clean_window({far_player.get()});
    ASSERT_TRUE(heard) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
    if (engine->shared().queued_24k.load() == 0) heard.reset();  // ours may have ended inside it
  }
  ASSERT_TRUE(heard) << "our playback kept ending before the test had listened";
  const double far = amplitude(*heard, 700.0);
  const double own = amplitude(*heard, 1300.0);
  EXPECT_NEAR(far, 0.5, 0.05);
  EXPECT_LT(own, far * 0.01) << "our own playback leaked into the tap";
}

TEST_F(SystemAudioTapTest, PlayersThatStartStopAndMoveAreFollowed) {
  ASSERT_EQ(run_command("pactl -s " + server_.address() +
                        " load-module module-null-sink sink_name=second_sink rate=44100 channels=2 >/dev/null; echo $?"),
            "0");
  start();
  {
    // Counted players, and windows in which neither ran dry: on a busy
    // machine (load 100) a player with a short buffer left its sink silent
    // for most of half a second, which the tap rightly heard as silence.
    const auto a = counted_player(700.0);
    ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
    const auto b = counted_player(1100.0, "second_sink");
    ASSERT_TRUE(wait_for_tone(1100.0)) << what_plays();
    const auto both = clean_window({a.get(), b.get()});
    ASSERT_TRUE(both) << "no clean stretch: a player kept running dry or the tap kept filling gaps or losing audio";
    EXPECT_GT(amplitude(*both, 700.0), 0.3);
    EXPECT_GT(amplitude(*both, 1100.0), 0.3);
    // Moving the 700 Hz player to the other sink ends its recording; the tap
    // reopens it, which takes two round trips to the server and a wake of
    // the tap: on a busy machine (load 60 and more) that was seen to take
    // 0.8 s, all of it audio that the server did not record. The hole is
    // counted; the player must be heard again, when is up to the machine.
    const auto holes = status_->discontinuities.load();
    const std::string index = run_command("pactl -s " + server_.address() +
                                          " list short sink-inputs | head -n1 | cut -f1");
    ASSERT_FALSE(index.empty());
    ASSERT_EQ(run_command("pactl -s " + server_.address() + " move-sink-input " + index +
                          " second_sink >/dev/null; echo $?"),
              "0");
    ASSERT_TRUE(eventually([&] { return status_->discontinuities.load() > holes; }))
        << "the moved player's recording was not reopened";
    // Chunks made before the reopen still hold the player from before the move.
    ASSERT_TRUE(skip_until(std::chrono::steady_clock::now()));
    ASSERT_TRUE(wait_for_tone(700.0)) << "the moved player was not heard again; " << what_plays();
    const auto moved = clean_window({a.get(), b.get()});
    ASSERT_TRUE(moved) << "no clean stretch: a player kept running dry or the tap kept filling gaps or losing audio";
    EXPECT_GT(amplitude(*moved, 700.0), 0.3);
    EXPECT_GT(amplitude(*moved, 1100.0), 0.3);
  }
  // Both gone: silence again.
  ASSERT_TRUE(eventually([&] {
    auto c = rx_.recv_for(5s);
    return c && c->real == 0;
  }));
}

TEST_F(SystemAudioTapTest, AConsumerThatStopsReadingCostsCountedChunksAndOneThatLeavesEndsTheThread) {
  const auto far_player = tone_player(700.0);
  start(4);
  ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
  // Not reading: the channel fills and real samples are counted as dropped.
  const auto dropped0 = status_->dropped_samples.load();
  ASSERT_TRUE(eventually([&] { return status_->dropped_samples.load() >= dropped0 + 480 * 10; }));
  rx_ = core::Receiver<TapChunk>();
  ASSERT_TRUE(eventually([&] { return tap_->finished(); }));
  EXPECT_FALSE(status_->error());
}

TEST_F(SystemAudioTapTest, AKilledServerEndsTheTapWithItsMessage) {
  start();
  ASSERT_TRUE(rx_.recv_for(5s));
  server_.kill();
  ASSERT_TRUE(eventually([&] { return tap_->finished(); }));
  EXPECT_EQ(status_->error(), std::optional<std::string>("System audio capture stopped."));
}

// The real server, except that it refuses record streams (every one, or the
// next few): the other programs' streams are there, but they cannot be
// listened to. (PulseAudio cannot be told to refuse monitors of sink inputs,
// so only this part is made up.)
class RefusingRecords final : public audio::device::AudioSystem {
 public:
  // `refusals`: how many to refuse; -1 for all.
  explicit RefusingRecords(std::shared_ptr<audio::device::AudioSystem> real, int refusals = -1)
      : real_(std::move(real)), refusals_(refusals) {}
  void refuse(int n) { refusals_ = n; }
  int refusals_left() const { return refusals_; }
  template <typename T>
  using R = audio::device::DeviceResult<T>;
  R<audio::device::ServerInfo> server_info() override { return real_->server_info(); }
  R<std::vector<audio::device::SinkInfo>> sinks() override { return real_->sinks(); }
  R<std::vector<audio::device::SourceInfo>> sources() override { return real_->sources(); }
  R<std::vector<audio::device::SinkInputInfo>> sink_inputs() override { return real_->sink_inputs(); }
  R<std::vector<audio::device::SourceOutputInfo>> source_outputs() override { return real_->source_outputs(); }
  R<std::vector<audio::device::CardInfo>> cards() override { return real_->cards(); }
  R<audio::device::SourceInfo> source_by_name(const std::string& n) override { return real_->source_by_name(n); }
  R<audio::device::SinkInfo> sink_by_name(const std::string& n) override { return real_->sink_by_name(n); }
  R<void> set_default_source(const std::string& n) override { return real_->set_default_source(n); }
  R<void> set_default_sink(const std::string& n) override { return real_->set_default_sink(n); }
  R<void> set_card_profile(const std::string& c, const std::string& p) override { return real_->set_card_profile(c, p); }
  R<float> sink_input_volume(std::uint32_t i) override { return real_->sink_input_volume(i); }
  R<void> set_sink_input_volume(std::uint32_t i, float v) override { return real_->set_sink_input_volume(i, v); }
  R<std::unique_ptr<audio::device::Subscription>> subscribe(audio::device::AudioEventHandler h) override {
    return real_->subscribe(std::move(h));
  }
  R<std::unique_ptr<audio::device::RecordStream>> open_record(const audio::device::RecordStreamConfig& c,
                                                              audio::device::RecordCallbacks cb) override {
    for (int left = refusals_.load(); left != 0;) {
      if (left < 0 || refusals_.compare_exchange_weak(left, left - 1))
        return unexpected(audio::device::DeviceError{audio::device::DeviceErrorKind::refused, "Access denied"});
    }
    return real_->open_record(c, std::move(cb));
  }
  R<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const audio::device::PlaybackStreamConfig& c,
                                                                  audio::device::PlaybackCallbacks cb) override {
    return real_->open_playback(c, std::move(cb));
  }

 private:
  std::shared_ptr<audio::device::AudioSystem> real_;
  std::atomic<int> refusals_;
};

TEST_F(SystemAudioTapTest, StreamsThatCannotBeOpenedFailTheStartWithTheServersReason) {
  const auto far_player = tone_player(700.0);
  ASSERT_TRUE(eventually([&] {
    auto inputs = audio_->sink_inputs();
    return inputs && !inputs->empty();
  }));
  auto s = sources();
  s.audio = std::make_shared<RefusingRecords>(audio_);
  auto [tx, rx] = core::make_bounded_channel<TapChunk>(16);
  auto tap = start_system_audio_tap(s, std::move(tx), status_);
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "process loopback: Access denied");
}

TEST_F(SystemAudioTapTest, AStreamWhoseRecordingDidNotOpenIsTriedAgain) {
  // A recording that fails to open (on a busy machine: the server's answer
  // came too late) must not leave the player unheard until some other stream
  // changes.
  const auto refusing = std::make_shared<RefusingRecords>(audio_, 0);
  start(256, nullptr, refusing);
  refusing->refuse(1);
  // A deep buffer: a player that runs dry on a busy machine is not what is
  // looked for here.
  const auto player = counted_player(700.0);
  ASSERT_TRUE(wait_for_tone(700.0)) << "the player was never heard; refusals left " << refusing->refusals_left()
                                    << ", player underruns " << player->underruns() << "; " << what_plays();
  EXPECT_EQ(refusing->refusals_left(), 0) << "the first try was not refused";
}

TEST_F(SystemAudioTapTest, TheGainOfOurDuckingIsUndone) {
  const auto player = counted_player(700.0);
  start();
  ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
  const auto undimmed = clean_amplitude(*player, 700.0);
  ASSERT_TRUE(undimmed) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
  ASSERT_GT(*undimmed, 0.1);
  const auto index = only_stream();
  ASSERT_TRUE(index);

  double loudest_db = -100.0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(duck(*index, i % 2 == 0 ? 0.05f : 0.5f));
    for (int k = 0; k < 10; ++k) {
      auto c = rx_.recv_for(5s);
      ASSERT_TRUE(c);
      loudest_db = std::max(loudest_db, 20 * std::log10(omvi::testing::fit_tone(c->samples, 700.0, 24000).amplitude / *undimmed + 1e-9));
    }
  }
  EXPECT_LT(loudest_db, 1.0) << "a change boosted what the tap hears";
  ASSERT_NO_FATAL_FAILURE(duck(*index, 0.05f));
  // The change may dip what the tap hears until it has settled; the consumer
  // may be behind the tap, so the chunks are told apart by when they were made.
  ASSERT_TRUE(skip_until(std::chrono::steady_clock::now() + kDuckSettle + kTapWake));
  const auto dimmed = clean_amplitude(*player, 700.0);
  ASSERT_TRUE(dimmed) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
  EXPECT_NEAR(20 * std::log10(*dimmed / *undimmed), 0.0, 1.0);
}

// A tap whose wake-up sleeps the test can hold, hearing a counted tone ducked
// to 0.5: a tap thread that a busy machine does not let run while the server
// goes on, and a gain change meanwhile.
class StarvedTapTest : public SystemAudioTapTest {
 protected:
  void SetUp() override {
    SystemAudioTapTest::SetUp();
    if (HasFatalFailure()) return;
    counting_ = std::make_shared<omvi::testing::CountingAudioSystem>(audio_);
    player_ = counted_player(700.0);
    start(256, &clock_, counting_);
    ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
    // A player that ran dry unseen (its report can come late) only lowers a
    // level: the reference is the louder of two that agree.
    const auto first = clean_amplitude(*player_, 700.0);
    const auto second = clean_amplitude(*player_, 700.0);
    ASSERT_TRUE(first && second) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
    ASSERT_NEAR(20 * std::log10(*first / *second), 0.0, 1.0) << "the tone's level was not steady";
    undimmed_ = std::max(*first, *second);
    ASSERT_GT(undimmed_, 0.1);
    const auto index = only_stream();
    ASSERT_TRUE(index);
    index_ = *index;
    ASSERT_NO_FATAL_FAILURE(duck(index_, 0.5f));
  }
  // However a test ends, the tap and its connection are let go and the tap
  // stopped while the clock lives.
  void TearDown() override {
    clock_.release();
    if (counting_) counting_->release_deliveries();
    tap_.reset();
  }

  void hold() {
    clock_.hold();
    ASSERT_TRUE(clock_.wait_until_parked(60s));
  }
  // Lowers the gain to 0.05, lets the tap go once the change has settled, and
  // returns when that was.
  core::Clock::time_point lower_and_let_go() {
    duck(index_, 0.05f);
    const auto settled = std::chrono::steady_clock::now() + kDuckSettle + kTapWake;
    // Only time itself can say that the change has settled.
    EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > settled; }));
    const auto let_go_at = std::chrono::steady_clock::now();
    clock_.release();
    return let_go_at;
  }
  // No chunk that the tap makes until `until` is louder than the tone
  // undimmed; `stand_ins` counts those that hold no captured audio at all.
  void expect_no_boost_until(core::Clock::time_point until, int* stand_ins = nullptr) {
    double loudest_db = -100.0;
    for (;;) {
      auto c = rx_.recv_for(10s);
      ASSERT_TRUE(c) << "the tap stopped sending";
      if (stand_ins && c->real == 0) ++*stand_ins;
      const double a = omvi::testing::fit_tone(c->samples, 700.0, 24000).amplitude;
      loudest_db = std::max(loudest_db, 20 * std::log10(a / undimmed_ + 1e-9));
      if (c->captured_at > until) break;
    }
    EXPECT_LT(loudest_db, 1.0) << "audio played at 0.5 was undone as if at 0.05";
  }
  // Suspends the sink (the server stops delivering) and returns when that was.
  core::Clock::time_point suspend(bool on) {
    const std::string pactl = "pactl -s " + server_.address();
    EXPECT_EQ(run_command(pactl + " suspend-sink private_sink " + (on ? "1" : "0") + " >/dev/null; echo $?"), "0");
    EXPECT_TRUE(eventually([&] {
      const bool suspended =
          run_command(pactl + " list short sinks | grep -w private_sink").find("SUSPENDED") != std::string::npos;
      return suspended == on;
    }));
    return std::chrono::steady_clock::now();
  }
  // Reads chunks until one of gap filling made after `after` (the tap had read
  // its rings empty by then); adds their real samples to `real`.
  void read_until_drained(core::Clock::time_point after, std::uint64_t& real) {
    for (;;) {
      auto c = rx_.recv_for(10s);
      ASSERT_TRUE(c) << "the tap stopped sending";
      real += c->real;
      if (c->real == 0 && c->captured_at > after) return;
    }
  }
  // 48 kHz samples the tap counts as lost.
  std::uint64_t counted_lost() const {
    return status_->skipped_frames.load() + 2 * status_->dropped_samples.load();
  }

  // And the tap goes on at the true level.
  void expect_undimmed() {
    const auto dimmed = clean_amplitude(*player_, 700.0);
    ASSERT_TRUE(dimmed) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
    EXPECT_NEAR(20 * std::log10(*dimmed / undimmed_), 0.0, 1.0);
  }

  HeldClock clock_;
  std::shared_ptr<omvi::testing::CountingAudioSystem> counting_;  // over audio_
  std::unique_ptr<ForeignPlayer> player_;
  double undimmed_ = 0.0;
  std::uint32_t index_ = 0;
};

TEST_F(StarvedTapTest, ARingThatOverflowedAcrossAGainChangeIsNotBoosted) {
  // The tap is held while its ring overflows with audio at 0.5, then the gain
  // goes down to 0.05 and settles; the tap, let go, must not undo 0.05 on what
  // was played at 0.5 (that was +20 dB).
  ASSERT_NO_FATAL_FAILURE(hold());
  const auto refused = status_->skipped_frames.load();
  ASSERT_TRUE(eventually([&] { return status_->skipped_frames.load() > refused; }, 60s)) << "the ring never filled";
  const auto let_go_at = lower_and_let_go();
  int stand_ins = 0;
  ASSERT_NO_FATAL_FAILURE(expect_no_boost_until(let_go_at + 500ms, &stand_ins));
  // What the ring held is gone, but the tap goes on with what comes next
  // rather than fill the stall with zeros: that would be 49 chunks or more (the
  // second it fills at once). A starved server connection may still leave the
  // tap a shorter gap to fill (18 chunks seen with the test at nice 19).
  EXPECT_LT(stand_ins, 40);
  expect_undimmed();
}

TEST_F(StarvedTapTest, AudioHeldUpInTheTapIsUndoneWithTheGainOfItsTime) {
  // The tap holds audio played at 0.5 (less than its ring) when the gain goes
  // down to 0.05, and nothing newer arrives (the sink is suspended) before the
  // change has settled: what the tap then reads must be undone as at 0.5.
  ASSERT_NO_FATAL_FAILURE(hold());
  const auto held_from = counting_->delivered_frames();
  ASSERT_TRUE(eventually([&] { return counting_->delivered_frames() >= held_from + kTapRateHz / 5; }, 60s));
  const std::string pactl = "pactl -s " + server_.address();
  ASSERT_EQ(run_command(pactl + " suspend-sink private_sink 1 >/dev/null; echo $?"), "0");
  ASSERT_TRUE(eventually([&] {
    return run_command(pactl + " list short sinks | grep -w private_sink").find("SUSPENDED") != std::string::npos;
  }));
  const auto let_go_at = lower_and_let_go();
  ASSERT_NO_FATAL_FAILURE(expect_no_boost_until(let_go_at + 300ms));
  ASSERT_EQ(run_command(pactl + " suspend-sink private_sink 0 >/dev/null; echo $?"), "0");
  ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
  expect_undimmed();
}

TEST_F(StarvedTapTest, ABacklogAcrossAGainChangeIsUndoneWithTheGainOfEachDelivery) {
  // The tap is held while 100 ms arrive at 0.5; the gain goes down to 0.05,
  // settles, and 400 ms more arrive. Let go, the tap reads the backlog at
  // once: only what arrived while the change settled may come out lower, the
  // rest is undone with the gain of its own time (one factor for the whole
  // backlog, the smaller, put most of it 20 dB down).
  const auto skipped = status_->skipped_frames.load();
  ASSERT_NO_FATAL_FAILURE(hold());
  const auto held_from = counting_->delivered_frames();
  ASSERT_TRUE(eventually([&] { return counting_->delivered_frames() >= held_from + kTapRateHz / 10; }, 60s));
  ASSERT_NO_FATAL_FAILURE(duck(index_, 0.05f));
  const auto settled = std::chrono::steady_clock::now() + kDuckSettle;
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > settled; }));
  const auto after = counting_->delivered_frames();
  ASSERT_TRUE(eventually([&] { return counting_->delivered_frames() >= after + kTapRateHz * 2 / 5; }, 60s));
  const auto backlog_frames = counting_->delivered_frames() - held_from;
  const auto let_go_at = std::chrono::steady_clock::now();
  clock_.release();
  std::vector<float> backlog;
  while (backlog.size() + common::kChunkSamples < backlog_frames / 2) {
    auto c = rx_.recv_for(10s);
    ASSERT_TRUE(c) << "the tap stopped sending";
    if (c->captured_at >= let_go_at) backlog.insert(backlog.end(), c->samples.begin(), c->samples.end());
  }
  EXPECT_EQ(status_->skipped_frames.load(), skipped) << "the ring overflowed: the machine held the test up too long";
  EXPECT_NEAR(20 * std::log10(amplitude(backlog, 700.0) / undimmed_), 0.0, 1.0)
      << "the backlog was not undone with the gain of each delivery";
}

TEST_F(StarvedTapTest, AudioThatReachesAHeldUpTapLateIsHeardWholeOrCountedLost) {
  // From one moment of silence (the sink suspended, the tap drained) to the
  // next, everything the server delivered is in the tap's chunks as captured
  // audio, or in its counts of lost audio (which the run reports to the user).
  // Between them the tap is held while 300 ms arrive: less than its rings
  // hold, so nothing needs to be lost.
  std::uint64_t real = 0;
  ASSERT_NO_FATAL_FAILURE(read_until_drained(suspend(true), real));
  const auto delivered_from = counting_->delivered_frames();
  const auto lost_from = counted_lost();
  real = 0;
  ASSERT_NO_FATAL_FAILURE(hold());
  suspend(false);
  ASSERT_TRUE(eventually([&] { return counting_->delivered_frames() >= delivered_from + kTapRateHz * 3 / 10; }, 60s));
  clock_.release();
  ASSERT_NO_FATAL_FAILURE(read_until_drained(suspend(true), real));
  const auto delivered = static_cast<double>(counting_->delivered_frames() - delivered_from);
  const auto accounted = static_cast<double>(2 * real + (counted_lost() - lost_from));
  // Two output chunks of slack for the resampler's delay and the rounding of
  // odd blocks; a backlog cut to 40 ms lost 260 ms here, uncounted.
  EXPECT_NEAR(accounted, delivered, 2.0 * 2 * common::kChunkSamples)
      << "frames delivered " << delivered << ", heard " << 2 * real << ", counted lost "
      << counted_lost() - lost_from;
}

TEST_F(StarvedTapTest, AStallOfTheServerConnectionIsNotFilledWithZeros) {
  // The connection's thread is held in a delivery, as a busy machine may
  // leave it for a few hundred ms, while the server goes on sending: the
  // audio is late, not missing, and the tap must not fill the stall with
  // zeros (silence in the middle of what the user hears, with the late audio
  // after it). It finds out by a round trip to the server, which comes back
  // only after what was waiting.
  enum class Seen { asked, filled, busy } seen = Seen::busy;
  core::Clock::time_point held_at, released_at;
  std::uint64_t filled = 0;
  // A tap that is itself waiting for the server (it looks at a changed
  // stream list) neither fills nor asks: then the test lets go and tries again.
  for (int attempt = 0; attempt < 5 && seen == Seen::busy; ++attempt) {
    ASSERT_TRUE(eventually([&] { return counting_->in_flight() == 0; }));
    const int round_trips = counting_->server_info_calls();
    counting_->hold_deliveries();
    ASSERT_TRUE(counting_->wait_until_delivery_held(60s));
    held_at = std::chrono::steady_clock::now();
    for (const auto deadline = held_at + 60s; std::chrono::steady_clock::now() < deadline;) {
      const bool waiting = counting_->in_flight() > 0;  // read first: a round trip counts itself before
      if (counting_->server_info_calls() > round_trips) {
        seen = Seen::asked;
        break;
      }
      if (waiting) break;
      if (auto c = rx_.recv_for(10ms); c && c->captured_at >= held_at) filled += common::kChunkSamples - c->real;
      if (filled > 0) {
        seen = Seen::filled;
        break;
      }
    }
    counting_->release_deliveries();
    released_at = std::chrono::steady_clock::now();
  }
  ASSERT_NE(seen, Seen::busy) << "the tap was busy with the server in every try";
  EXPECT_EQ(seen, Seen::asked) << "the tap filled a stall of its connection with " << filled << " zeros";
  // The tap goes on with captured audio: the held-up audio first.
  std::uint64_t zeros = 0;
  for (;;) {
    auto c = rx_.recv_for(10s);
    ASSERT_TRUE(c) << "the tap stopped sending";
    if (c->captured_at < held_at) continue;
    zeros += common::kChunkSamples - c->real;
    if (c->captured_at > released_at) break;
  }
  EXPECT_EQ(zeros, 0u) << "zeros in place of the held-up audio";
}

// The real ducking thread lowers a call to the floor; the tap, fed the same
// gains, still hears it as it was.
class DuckingTapTest : public SystemAudioTapTest {};

TEST_F(DuckingTapTest, ACallDuckedToTheFloorIsHeardAsUndimmed) {
  const auto player = counted_player(700.0);
  start();
  ASSERT_TRUE(wait_for_tone(700.0)) << what_plays();
  const auto undimmed = clean_amplitude(*player, 700.0);
  ASSERT_TRUE(undimmed) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
  ASSERT_GT(*undimmed, 0.1);
  ducking::Ducking ducking(ducking::DuckingContext{audio_, platform::proc::make_proc_process_table(), duck_, nullptr});
  ASSERT_TRUE(ducking.send(ducking::DuckOn{0.0f}));
  ASSERT_TRUE(eventually([&] {
    auto inputs = audio_->sink_inputs();
    return inputs && inputs->size() == 1 && std::abs(inputs->front().volume_linear - ducking::kDuckFloor) < 0.005f;
  }));
  ASSERT_TRUE(skip_until(std::chrono::steady_clock::now() + kDuckSettle + kTapWake));
  const auto dimmed = clean_amplitude(*player, 700.0);
  ASSERT_TRUE(dimmed) << "no clean stretch: the player kept running dry or the tap kept filling gaps or losing audio";
  EXPECT_NEAR(20 * std::log10(*dimmed / *undimmed), 0.0, 1.0);
}

}  // namespace
}  // namespace omvi::audio::tap
