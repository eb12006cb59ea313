// The session loop against stand-ins: a recording playback, links whose task
// ends the test holds, scripted capture and a manual clock. Threads are
// ordered by what they visibly did (frames on the link, payloads, messages
// the playback took), never by sleeps.
#include "session/session_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "core/runtime.h"
#include "session/session_task.h"
#include "session/session_test_rig.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/eventually.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using testing::LinkFactory;
using testing::PlaybackLog;
using testing::Recorded;
namespace ev = translation::translation_event;

using Tracked = std::pair<std::string, core::Json>;

// Holds whichever thread releases the last reference to a sample block sent
// with it, until the test opens it: the session loop drops a chunk's blocks
// on its own thread right after framing it, so a block of the test's marks a
// point in the loop's work, in the order of the capture queue.
class BlockGate {
 public:
  audio::capture::SampleBlock block(float value) {
    // The deleter keeps the gate's state: the holding thread may still be
    // leaving the wait when the test is done with the gate.
    return audio::capture::SampleBlock(new std::vector<float>(audio::common::kChunkSamples, value),
                                       [state = state_](const std::vector<float>* samples) {
                                         {
                                           std::unique_lock lock(state->mutex);
                                           state->entered = true;
                                           state->cv.notify_all();
                                           state->cv.wait(lock, [&] { return state->open; });
                                         }
                                         delete samples;
                                       });
  }
  bool entered() {
    std::lock_guard lock(state_->mutex);
    return state_->entered;
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SessionLoopTest : public ::testing::Test {
 protected:
  enum class Source { full, tap, file };

  void SetUp() override {
    services = std::make_shared<SessionServices>();
    services->runtime = &runtime;
    services->clock = &clock;
    services->diagnostic = [lines = lines](const std::string& l) { lines->add(l); };
    services->track = [tracked = tracked](const std::string& name, core::Json props) {
      tracked->add({name, std::move(props)});
    };
    services->start_link = links.factory();
    services->start_duck = testing::recording_duck(ducks);
  }

  void TearDown() override {
    if (task && !task.done()) {
      (void)stop_tx.send(true);
      (void)task.join_for(60s);
    }
  }

  // Starts a loop of `kind` on `source`.
  void start(std::string kind, Source source, bool fallback = false, std::uint8_t voices = 100,
             std::optional<std::string> target_name = std::nullopt) {
    volume->store(voices);
    StartOptions options;
    options.kind = kind;
    options.run_id = "run-1";
    options.your_lang = "en";
    options.their_lang = "de";
    options.target_name = target_name;
    translation::TranslationParams params;
    params.target_language = kind == "me" ? "de" : "en";
    params.source_language = kind == "me" ? "en" : "de";

    std::optional<RunCapture> capture;
    if (source == Source::full) {
      auto [tx, rx] = core::make_unbounded_channel<audio::capture::CaptureEvent>();
      full_tx = std::move(tx);
      audio::pipeline::CaptureHandle handle;
      handle.frames = audio::pipeline::CaptureFrames(std::move(rx), std::stop_source{}, core::TaskHandle{});
      capture.emplace(FullCapture{std::move(handle)});
    } else if (source == Source::tap) {
      auto [tx, rx] = core::make_bounded_channel<audio::tap::TapChunk>(200);
      tap_tx = std::move(tx);
      tap_status = std::make_shared<audio::tap::TapStatus>();
      capture.emplace(TapCapture{std::move(rx), tap_status, nullptr, nullptr});
    } else {
      auto [tx, rx] = core::make_bounded_channel<audio::file::FileChunk>(64);
      file_tx = std::move(tx);
      file_status = std::make_shared<audio::file::FileSourceStatus>();
      capture.emplace(FileCapture{FileSource{std::move(rx), file_status}});
    }

    auto [pause_sender, pause_rx] = core::make_watch<PauseState>(PauseState{});
    pause_tx = std::move(pause_sender);
    auto [stop_sender, stop_rx] = core::make_oneshot<bool>();
    stop_tx = std::move(stop_sender);
    auto [state_sender, state_rx] = core::make_unbounded_channel<audio::playback::PlaybackState>();
    state_tx = std::move(state_sender);

    auto playback = testing::recording_playback(clock, muted, volume, playback_log);
    shared = &playback.shared();

    auto owned = std::make_unique<SessionLoopInputs>();
    SessionLoopInputs& in = *owned;
    in.emit = EmitContext{[events = events](const core::Json& p) { events->add(p); }, options.run_id};
    in.options = std::move(options);
    in.params = std::move(params);
    in.playback.emplace(std::move(playback));
    in.playback_state = std::move(state_rx);
    in.capture = std::move(capture);
    in.tap_fallback = fallback;
    in.muted = muted;
    in.pause = std::move(pause_rx);
    in.stop = std::move(stop_rx);
    auto emit = in.emit;
    auto loop = session_loop(services, std::move(owned));
    auto body = session_task(emit, std::make_shared<RunSlot>(), 0, std::move(loop));
    task = runtime.spawn("session", std::move(body));
    ASSERT_TRUE(eventually([&] { return links.count() == 1; }));
    // The loop reads its start time after opening the link, then tracks the
    // start: a clock moved before that would shift every interval a test
    // counts from the start (seen under ThreadSanitizer).
    ASSERT_TRUE(eventually([&] {
      const auto all = tracked->all();
      return std::any_of(all.begin(), all.end(), [](const Tracked& t) { return t.first == kTranslationStarted; });
    }));
  }

  void send_mic(std::vector<float> samples) {
    auto block = std::make_shared<const std::vector<float>>(std::move(samples));
    ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{block, std::make_shared<const std::vector<float>>(block->size()),
                                                            std::nullopt}));
  }
  void send_tap(float value, core::Clock::time_point at, std::uint64_t real = 480) {
    audio::tap::TapChunk c;
    c.samples.fill(value);
    c.captured_at = at;
    c.real = real;
    ASSERT_TRUE(tap_tx.try_send(c));
  }

  // Frames the loop put on link `i`, read so far.
  std::vector<translation::LinkFrame>& frames(std::size_t i) {
    if (sent.size() <= i) sent.resize(i + 1);
    auto& ends = links.at(i);
    while (ends.audio) {
      auto f = ends.audio.try_recv();
      if (!f) break;
      sent[i].push_back(std::move(*f));
    }
    return sent[i];
  }
  bool wait_frames(std::size_t i, std::size_t n) {
    return eventually([&] { return frames(i).size() >= n; });
  }
  void event(std::size_t i, translation::TranslationEvent e) { ASSERT_TRUE(links.at(i).events.try_send(std::move(e))); }

  std::vector<core::Json> of_type(const std::string& type) const {
    std::vector<core::Json> out;
    for (auto& p : events->all())
      if (p.value("type", "") == type) out.push_back(p);
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& p : of_type("status")) out.push_back(p.value("state", ""));
    return out;
  }
  bool ended() { return task.join_for(60s).has_value(); }
  std::vector<core::Json> stopped_reports() const {
    std::vector<core::Json> out;
    for (auto& [name, props] : tracked->all())
      if (name == kTranslationStopped) out.push_back(props);
    return out;
  }
  std::uint8_t control(std::size_t i) {
    auto b = links.at(i).control.try_recv();
    return b ? *b : 0xff;
  }
  void pause(bool on) { apply_pause(pause_tx, on, clock.now()); }

  core::Runtime runtime{core::null_log_sink(), {.num_workers = 2, .num_blocking = 2}};
  core::ManualClock clock;
  std::shared_ptr<SessionServices> services;
  std::shared_ptr<Recorded<core::Json>> events = std::make_shared<Recorded<core::Json>>();
  std::shared_ptr<Recorded<Tracked>> tracked = std::make_shared<Recorded<Tracked>>();
  std::shared_ptr<Recorded<std::string>> lines = std::make_shared<Recorded<std::string>>();
  std::shared_ptr<Recorded<std::string>> ducks = std::make_shared<Recorded<std::string>>();
  std::shared_ptr<PlaybackLog> playback_log = std::make_shared<PlaybackLog>();
  LinkFactory links;
  MutedFlag muted = std::make_shared<std::atomic<bool>>(false);
  VolumeCell volume = std::make_shared<std::atomic<std::uint8_t>>(100);
  core::WatchSender<PauseState> pause_tx;
  core::OneShotSender<bool> stop_tx;
  core::Sender<audio::playback::PlaybackState> state_tx;
  core::Sender<audio::capture::CaptureEvent> full_tx;
  core::Sender<audio::tap::TapChunk> tap_tx;
  std::shared_ptr<audio::tap::TapStatus> tap_status;
  core::Sender<audio::file::FileChunk> file_tx;
  std::shared_ptr<audio::file::FileSourceStatus> file_status;
  audio::playback::PlaybackShared* shared = nullptr;
  core::TaskHandle task;
  std::vector<std::vector<translation::LinkFrame>> sent;
};

TEST(SessionLoopSamples, FrameSamplesAreClampedScaledAndTruncated) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {std::nanf(""), 0},
               {std::numeric_limits<float>::infinity(), 32767}, {0.f, 0}, {1.0f / 32767.0f, 1}};
  for (const auto& c : cases) EXPECT_EQ(to_frame_sample(c.in), c.out) << c.in;
}

TEST(SessionLoopSamples, DuckLevelFollowsTheVoicesVolume) {
  EXPECT_FLOAT_EQ(duck_level(35), 0.35f);
  EXPECT_FLOAT_EQ(duck_level(0), 0.0f);
  EXPECT_FLOAT_EQ(duck_level(99), 0.99f);
  EXPECT_FLOAT_EQ(duck_level(255), 1.0f);
}

TEST_F(SessionLoopTest, ChunksAreCutIntoFramesAcrossChunkBoundaries) {
  start("me", Source::full);
  std::vector<float> first(480, 0.25f);
  first[0] = 1.5f;
  first[1] = -1.5f;
  first[2] = 0.5f;
  first[3] = std::nanf("");
  first[5] = std::numeric_limits<float>::infinity();
  first[6] = -std::numeric_limits<float>::infinity();
  first[7] = -0.25f;
  send_mic(first);
  ASSERT_TRUE(wait_frames(0, 1));
  EXPECT_EQ(frames(0)[0][0], 32767);
  EXPECT_EQ(frames(0)[0][1], -32767);
  EXPECT_EQ(frames(0)[0][2], 16383);
  EXPECT_EQ(frames(0)[0][3], 0);
  EXPECT_EQ(frames(0)[0][4], 8191);
  EXPECT_EQ(frames(0)[0][5], 32767);
  EXPECT_EQ(frames(0)[0][6], -32767);
  EXPECT_EQ(frames(0)[0][7], -8191);

  send_mic(std::vector<float>(1920, 0.5f));  // four frames
  ASSERT_TRUE(wait_frames(0, 5));
  send_mic(std::vector<float>(200, 0.5f));   // a partial frame only
  send_mic(std::vector<float>(300, -0.5f));  // completes it
  ASSERT_TRUE(wait_frames(0, 6));
  const auto& joined = frames(0)[5];
  ASSERT_EQ(joined.size(), 480u);
  EXPECT_EQ(joined[199], 16383);
  EXPECT_EQ(joined[200], -16383);
  EXPECT_EQ(frames(0).size(), 6u);
  EXPECT_TRUE(of_type("levels").empty()) << "no levels before 50 ms have passed";
}

// Chunks whose lengths are not whole blocks of eight samples: every sample of
// the frame follows to_frame_sample, in the blocks and in the rest.
TEST_F(SessionLoopTest, EverySampleOfAFrameFollowsTheSampleRule) {
  start("me", Source::full);
  const float specials[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1.5f, -1.5f, -0.0f, 0.999f, -1.0f};
  std::vector<float> all(480);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i % 3 == 0 ? specials[(i / 3) % std::size(specials)] : static_cast<float>(std::sin(0.1 * i));
  send_mic(std::vector<float>(all.begin(), all.begin() + 475));  // 59 blocks of eight and 3
  send_mic(std::vector<float>(all.begin() + 475, all.end()));    // 5
  ASSERT_TRUE(wait_frames(0, 1));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(frames(0)[0][i], to_frame_sample(all[i])) << i;
}

TEST_F(SessionLoopTest, LevelsComeAtMostEveryFiftyMilliseconds) {
  start("me", Source::full);
  clock.advance(10ms);
  send_mic(std::vector<float>(480, 0.01f));
  ASSERT_TRUE(wait_frames(0, 1));
  EXPECT_TRUE(of_type("levels").empty());
  clock.advance(40ms);
  send_mic(std::vector<float>(480, 0.01f));
  ASSERT_TRUE(wait_frames(0, 2));
  auto levels = of_type("levels");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0]["mic"].get<double>(), 0.4, 1e-4);
  EXPECT_EQ(levels[0]["system"].get<double>(), 0.0);
  EXPECT_EQ(levels[0]["run_id"], "run-1");
  EXPECT_TRUE(levels[0].contains("voice"));
  clock.advance(10ms);
  send_mic(std::vector<float>(480, 0.01f));
  ASSERT_TRUE(wait_frames(0, 3));
  EXPECT_EQ(of_type("levels").size(), 1u);
}

TEST_F(SessionLoopTest, PauseSendsSilenceAndResumeReplacesTheLink) {
  start("me", Source::full);
  pause(true);
  ASSERT_TRUE(eventually([&] { return playback_log->messages.size() >= 1; }));
  EXPECT_TRUE(muted->load()) << "the loop mutes on a pause";
  send_mic(std::vector<float>(480, 0.5f));
  ASSERT_TRUE(wait_frames(0, 1));
  for (auto s : frames(0)[0]) ASSERT_EQ(s, 0) << "paused input goes out as silence";

  pause(false);
  ASSERT_TRUE(eventually([&] { return links.count() == 2; }));
  EXPECT_EQ(control(0), translation::kLinkCancel);
  ASSERT_TRUE(eventually([&] { return !muted->load(); })) << "muted follows the resumed state once acknowledged";
  const auto seen = playback_log->messages.all();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "flush");
  EXPECT_EQ(seen[1], "signal 4");
  EXPECT_EQ(seen[2], "flush");

  send_mic(std::vector<float>(480, 0.5f));
  ASSERT_TRUE(wait_frames(1, 1));
  EXPECT_EQ(frames(1)[0][0], 16383) << "the new link carries the input";

  event(1, ev::Transcript{false, std::string("hallo welt"), "g1-u1", "hello wor"});
  ASSERT_TRUE(eventually([&] { return of_type("segment").size() == 1; }));
  const auto seg = of_type("segment")[0];
  EXPECT_EQ(seg["id"], "p1-g1-u1");
  EXPECT_EQ(seg["speaker"], "you");
  EXPECT_EQ(seg["stable_chars"], 5);
  EXPECT_EQ(seg["source_language"], "en");
  EXPECT_EQ(seg["target_language"], "de");
}

TEST_F(SessionLoopTest, AResumeBeforeTheFlushIsAcknowledgedKeepsTheRunMuted) {
  start("me", Source::full);
  playback_log->ack_flush = false;
  pause(true);
  ASSERT_TRUE(eventually([&] { return playback_log->messages.size() == 1; }));
  pause(false);
  playback_log->ack_flush = true;
  playback_log->release_acks();
  ASSERT_TRUE(eventually([&] { return links.count() == 2; }));
  // Every change of the pause state mutes the run until its own flush is
  // acknowledged; the pause's late acknowledgement does not unmute it, since
  // the state has moved on by then. The resume's flush is logged (the third
  // message) before the loop takes its acknowledgement and unmutes, so the
  // flag is waited for after it.
  ASSERT_TRUE(eventually([&] { return playback_log->messages.size() >= 3; }));
  EXPECT_TRUE(eventually([&] { return !muted->load(); })) << "the resumed run stayed muted";
  const auto seen = playback_log->messages.all();
  EXPECT_EQ(seen.back(), "flush");
}

TEST_F(SessionLoopTest, AChunkCapturedBeforeTheResumeGoesOutAsSilence) {
  start("media", Source::tap);
  const auto before = clock.now();
  pause(true);
  ASSERT_TRUE(eventually([&] { return playback_log->messages.size() == 1; }));
  clock.advance(100ms);
  pause(false);
  ASSERT_TRUE(eventually([&] { return links.count() == 2 && !muted->load(); }));
  send_tap(0.5f, before);
  send_tap(0.5f, clock.now());
  ASSERT_TRUE(wait_frames(1, 2));
  for (auto s : frames(1)[0]) ASSERT_EQ(s, 0);
  EXPECT_EQ(frames(1)[1][0], 16383);
}

TEST_F(SessionLoopTest, AFullAudioChannelDropsFramesAndCountsThemLost) {
  start("me", Source::full);
  // 501 frames in one chunk: the link holds 500, the last is lost.
  send_mic(std::vector<float>(501 * 480, 0.5f));
  ASSERT_TRUE(eventually([&] { return links.at(0).audio.size() == 500; }));
  clock.advance(250ms);
  ASSERT_TRUE(eventually([&] { return of_type("input_gap").size() == 1; }));
  const auto gap = of_type("input_gap")[0];
  EXPECT_EQ(gap["dropped_ms"], 20);
  EXPECT_EQ(gap["confirmed"], true);
  EXPECT_EQ(gap["possible"], false);

  // A silent frame dropped while paused counts nothing.
  pause(true);
  ASSERT_TRUE(eventually([&] { return playback_log->messages.size() >= 1; }));
  send_mic(std::vector<float>(480, 0.5f));
  event(0, ev::FramesLost{3});
  clock.advance(250ms);
  send_mic(std::vector<float>(480, 0.5f));
  clock.advance(250ms);
  // Nothing new to report: the same gap is not sent twice.
  event(0, ev::Connecting{});
  ASSERT_TRUE(eventually([&] { return states().size() == 1; }));
  EXPECT_EQ(of_type("input_gap").size(), 1u);
}

TEST_F(SessionLoopTest, FramesLostCountOnlyWhileNotPaused) {
  start("me", Source::full);
  event(0, ev::FramesLost{3});
  event(0, ev::Discontinuity{});
  event(0, ev::Connecting{});  // once it is reported, the events before it were handled
  ASSERT_TRUE(eventually([&] { return states().size() == 1; }));
  clock.advance(250ms);
  ASSERT_TRUE(eventually([&] { return of_type("input_gap").size() == 1; }));
  EXPECT_EQ(of_type("input_gap")[0]["dropped_ms"], 60);
}

TEST_F(SessionLoopTest, DuckingFollowsTheVoiceAndTheVoicesVolume) {
  const struct {
    std::uint8_t volume;
    std::vector<std::string> commands;
  } cases[] = {{35, {"on 0.35", "off", "closed"}}, {100, {"closed"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.volume));
    ducks->clear();
    links.ends.clear();
    sent.clear();
    start("media", Source::tap, false, c.volume);
    shared->speaking_until_ms = shared->ms_now() + 60'000;
    clock.advance(kDuckTick);
    if (c.volume < 100) {
      ASSERT_TRUE(eventually([&] { return ducks->size() == 1; }));
    }
    for (int i = 0; i < 4; ++i) {
      clock.advance(kDuckTick);
      event(0, ev::Connecting{});
      ASSERT_TRUE(eventually([&] { return states().size() == std::size_t(i + 1); }));
    }
    shared->speaking_until_ms = 0;
    clock.advance(kDuckTick);
    if (c.volume < 100) {
      ASSERT_TRUE(eventually([&] { return ducks->size() == 2; }));
    }
    (void)stop_tx.send(true);
    ASSERT_TRUE(ended());
    EXPECT_EQ(ducks->all(), c.commands);
    events->clear();
  }
}

TEST_F(SessionLoopTest, EveryEndOfTheLinkReportsItsStatusAndAnalytics) {
  using Ended = ev::Ended;
  const struct {
    const char* name;
    Ended ended;
    std::string state;
    std::optional<std::string> message;
    core::Json code;
    core::Json report;
  } cases[] = {
      {"normal", Ended{}, "idle", std::nullopt, nullptr, {{"ended", "finished"}}},
      {"unsupported target", Ended{std::nullopt, "unsupported_language"}, "error",
       "Omvi can't translate into German yet", "unsupported_language",
       {{"ended", "error"}, {"error", "unsupported_language"}}},
      {"message without code", Ended{"Translation hit a problem", std::nullopt}, "error", "Translation hit a problem",
       nullptr, {{"ended", "error"}, {"error", "unknown"}}},
      {"message and code", Ended{"Finishing took too long", "finish_timeout"}, "error", "Finishing took too long",
       "finish_timeout", {{"ended", "error"}, {"error", "finish_timeout"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events->clear();
    tracked->clear();
    playback_log->messages.clear();
    links.ends.clear();
    start("media", Source::tap, false, 100, "German");
    event(0, c.ended);
    ASSERT_TRUE(ended());
    const auto status = of_type("status").back();
    EXPECT_EQ(status["state"], c.state);
    if (c.message) {
      EXPECT_EQ(status["message"], *c.message);
      EXPECT_EQ(status["code"], c.code);
    }
    EXPECT_EQ(events->all().back()["type"], "levels") << "zero levels come last";
    const auto reports = stopped_reports();
    ASSERT_EQ(reports.size(), 1u);
    for (auto& [k, v] : c.report.items()) EXPECT_EQ(reports[0][k], v) << k;
    EXPECT_EQ(playback_log->messages.all().back(), "play_all");
  }
}

TEST_F(SessionLoopTest, AStopDuringThePlayOutEndsIdleWithOneReport) {
  start("media", Source::tap);
  shared->in_flight = 5;  // speech that never plays out
  event(0, ev::Ended{"Translation hit a problem", "translation_failed"});
  ASSERT_TRUE(eventually([&] { return of_type("levels").size() >= 1; }));
  (void)stop_tx.send(true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(states().back(), "idle");
  EXPECT_EQ(stopped_reports().size(), 1u);
  EXPECT_EQ(stopped_reports()[0]["ended"], "error");
  const auto levels = of_type("levels");
  EXPECT_EQ(levels.back()["voice"], 0.0);
}

TEST_F(SessionLoopTest, ACaptureFailureEndsWithErrorAndNoIdle) {
  start("me", Source::full);
  ASSERT_TRUE(full_tx.try_send(audio::capture::CaptureStoppedEvent{
      audio::capture::CaptureError(audio::capture::CaptureErrorKind::MicStreamEnded)}));
  ASSERT_TRUE(ended());
  EXPECT_EQ(states(), std::vector<std::string>{"error"});
  EXPECT_EQ(of_type("status").back()["message"], kCaptureFailed);
  EXPECT_FALSE(of_type("status").back().contains("code"));
  ASSERT_EQ(stopped_reports().size(), 1u);
  EXPECT_EQ(stopped_reports()[0]["error"], "capture");
  EXPECT_TRUE(of_type("levels").empty());
  EXPECT_EQ(control(0), translation::kLinkCancel);
}

// The translation task's events ending without its Ended is a failure, not
// a normal end: "error" with the crash message, never "idle".
TEST_F(SessionLoopTest, ALinkThatGoesAwayWithoutItsEndIsAnError) {
  start("me", Source::full);
  links.at(0).events.reset();
  ASSERT_TRUE(ended());
  EXPECT_EQ(states(), std::vector<std::string>{"error"});
  EXPECT_EQ(of_type("status").back()["message"], kSessionCrashed);
  ASSERT_EQ(stopped_reports().size(), 1u);
  EXPECT_EQ(stopped_reports()[0]["ended"], "error");
  EXPECT_EQ(stopped_reports()[0]["error"], "internal");
}

TEST_F(SessionLoopTest, AStopCancelsTheLinkAndEndsIdleWithZeroLevels) {
  start("me", Source::full);
  (void)stop_tx.send(true);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(muted->load());
  EXPECT_EQ(control(0), translation::kLinkCancel);
  EXPECT_EQ(states(), std::vector<std::string>{"idle"});
  const auto all = events->all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2]["type"], "levels");
  EXPECT_EQ(all[all.size() - 2]["mic"], 0.0);
  ASSERT_EQ(tracked->size(), 2u);
  EXPECT_EQ(tracked->all()[0].first, kTranslationStarted);
}

TEST_F(SessionLoopTest, TheEndOfAFileSendsFinishAndThePauseNoLongerCounts) {
  start("file", Source::file);
  audio::file::FileChunk chunk;
  chunk.fill(0.5f);
  ASSERT_TRUE(file_tx.try_send(chunk));
  file_tx.reset();
  ASSERT_TRUE(wait_frames(0, 1));
  ASSERT_TRUE(eventually([&] {
    auto b = links.at(0).control.try_recv();
    return b && *b == translation::kLinkFinish;
  }));
  pause(true);
  event(0, ev::Connecting{});
  ASSERT_TRUE(eventually([&] { return states().size() == 1; }));
  EXPECT_TRUE(playback_log->messages.all().empty()) << "no Flush: pausing a complete input does nothing";
  event(0, ev::Ended{});
  ASSERT_TRUE(ended());
  EXPECT_EQ(states().back(), "idle");
}

TEST_F(SessionLoopTest, WithTheFallbackCaptureTheVoiceIsNeverSentBack) {
  start("media", Source::full, true);
  shared->speaking_until_ms = shared->ms_now() + 60'000;
  const auto send_system = [&](float v) {
    auto mic = std::make_shared<const std::vector<float>>(480);
    auto sys = std::make_shared<const std::vector<float>>(480, v);
    ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{mic, sys, std::nullopt}));
  };
  send_system(0.001f);  // quiet: silence, nothing marked
  ASSERT_TRUE(wait_frames(0, 1));
  clock.advance(250ms);
  event(0, ev::Connecting{});
  ASSERT_TRUE(eventually([&] { return states().size() == 1; }));
  EXPECT_TRUE(of_type("input_gap").empty());
  send_system(0.5f);  // loud: silence, possibly lost
  ASSERT_TRUE(wait_frames(0, 2));
  for (auto s : frames(0)[1]) ASSERT_EQ(s, 0);
  clock.advance(250ms);
  ASSERT_TRUE(eventually([&] { return of_type("input_gap").size() == 1; }));
  EXPECT_EQ(of_type("input_gap")[0]["possible"], true);
  EXPECT_EQ(of_type("input_gap")[0]["confirmed"], false);
}

TEST_F(SessionLoopTest, EventsOfTheTaskBecomeStatusSegmentsVoiceAndNetwork) {
  start("call", Source::tap);
  event(0, ev::Connecting{});
  event(0, ev::Live{});
  event(0, ev::Reconnecting{"The connection dropped, reconnecting"});
  event(0, ev::Signal{2});
  event(0, ev::Transcript{false, std::nullopt, "g1-u1", "one two three"});
  clock.advance(1500ms);
  event(0, ev::Transcript{true, std::string("eins zwei drei"), "g1-u1", "one two three \xF0\x9F\x98\x80"});
  event(0, ev::Audio{{-32768, 32767, 0}});
  ASSERT_TRUE(state_tx.try_send(audio::playback::PlaybackState{true, true}));
  ASSERT_TRUE(eventually([&] {
    return of_type("segment").size() == 2 && of_type("network").size() == 1 && playback_log->audio.size() == 1;
  }));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "live", "reconnecting"}));
  EXPECT_EQ(of_type("status")[1]["demo"], false);
  EXPECT_EQ(of_type("status")[1]["test"], false);
  const auto segs = of_type("segment");
  EXPECT_EQ(segs[0]["id"], "p0-g1-u1");
  EXPECT_EQ(segs[0]["speaker"], "them");
  EXPECT_EQ(segs[0]["source"], "");
  EXPECT_EQ(segs[0]["stable_chars"], 7);
  EXPECT_EQ(segs[1]["start_ms"], segs[0]["start_ms"]) << "a line keeps its first start";
  EXPECT_EQ(segs[1]["stable_chars"], 16) << "final: all of it, the emoji counting 2";
  const auto voice = playback_log->audio.all()[0];
  EXPECT_EQ(voice[0], -1.0f);
  EXPECT_NEAR(voice[1], 0.99997f, 1e-5);
  EXPECT_EQ(of_type("network")[0]["state"], "weak");
  EXPECT_EQ(of_type("network")[0]["voice_held"], true);
  ASSERT_TRUE(eventually([&] { return playback_log->messages.size() >= 2; }));
  EXPECT_EQ(playback_log->messages.all()[0], "signal 2");
}

// A loop that has fallen behind takes the chunks already queued one after
// the other without waiting; each goes out as its frame and nothing on the
// way allocates, the frame handed to the link included.
TEST_F(SessionLoopTest, QueuedChunksAreFramedWithoutWaitingOrAllocating) {
  start("me", Source::full);
  constexpr std::size_t kQueued = 200;
  BlockGate first;
  BlockGate last;
  const auto quiet = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.f);
  const auto speech = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.25f);
  ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{first.block(0.5f), quiet, std::nullopt}));
  // The loop holds in `first` while the rest is queued behind it.
  for (std::size_t i = 0; i < kQueued; ++i)
    ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{speech, quiet, std::nullopt}));
  ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{last.block(-0.5f), quiet, std::nullopt}));
  ASSERT_TRUE(eventually([&] { return first.entered(); }));
  const std::size_t events_before = events->size();

  omvi::testing::start_counting_allocations();
  first.open();
  const bool reached_last = eventually([&] { return last.entered(); });
  const std::size_t allocations = omvi::testing::stop_counting_allocations();
  last.open();
  ASSERT_TRUE(reached_last);

  EXPECT_EQ(allocations, 0u) << "the frame goes to the link in place";
  ASSERT_TRUE(wait_frames(0, kQueued + 2));
  EXPECT_EQ(frames(0)[0][0], 16383);
  for (std::size_t i = 1; i <= kQueued; ++i) ASSERT_EQ(frames(0)[i][0], 8191) << i;
  EXPECT_EQ(frames(0)[kQueued + 1][0], -16383);
  EXPECT_EQ(events->size(), events_before) << "the clock stood: no levels, no ticks";
}

// A live run: each chunk meets a loop that waits for it. Waking the loop,
// framing the chunk, handing the frame to the link and the next wait
// allocate nothing. (The test thread stands in for the capture task; its own
// sends and waits are left out of the count.)
TEST_F(SessionLoopTest, ChunksThatMeetAWaitingLoopAllocateNothing) {
  start("me", Source::full);
  constexpr std::size_t kWarmUp = 20;
  constexpr std::size_t kChunks = 200;
  const auto quiet = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.f);
  const auto speech = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.25f);
  omvi::testing::UncountedThread test_thread;
  std::size_t framed = 0;
  // Each chunk is sent once the frame of the one before has come out: the
  // loop, with nothing else to do on a clock that stands, is then waiting
  // (or, under heavy load, just about to wait) for it.
  const auto send_into_waiting_loop = [&] {
    ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{speech, quiet, std::nullopt}));
    ASSERT_TRUE(wait_frames(0, ++framed));
  };
  // The runtime's recycled memory for a wait is in place after the first few.
  for (std::size_t i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(send_into_waiting_loop());

  omvi::testing::start_counting_allocations();
  for (std::size_t i = 0; i < kChunks; ++i) {
    send_into_waiting_loop();
    if (HasFatalFailure()) break;
  }
  const std::size_t allocations = omvi::testing::stop_counting_allocations();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(allocations, 0u) << "over " << kChunks << " chunks";
  for (std::size_t i = 0; i < framed; ++i) ASSERT_EQ(frames(0)[i][0], 8191) << i;
}

// The chunks waiting do not starve the other sources: a stop, a pause or an
// event of the link that arrives behind a backlog is served before the
// backlog is through (each turn starts at a random source, so a source that
// is ready waits a few turns, not 300 chunks).
TEST_F(SessionLoopTest, ABacklogOfChunksDoesNotHoldBackTheOtherSources) {
  enum class Other { stop, pause, event };
  const struct {
    const char* name;
    Other other;
  } cases[] = {{"stop", Other::stop}, {"pause", Other::pause}, {"event", Other::event}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sent.clear();
    links.ends.clear();
    events->clear();
    muted->store(false);
    start("me", Source::full);
    constexpr std::size_t kQueued = 300;
    BlockGate first;
    BlockGate last;
    const auto quiet = std::make_shared<const std::vector<float>>(audio::common::kChunkSamples, 0.f);
    ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{first.block(0.5f), quiet, std::nullopt}));
    for (std::size_t i = 0; i < kQueued; ++i)
      ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{quiet, quiet, std::nullopt}));
    ASSERT_TRUE(full_tx.try_send(audio::capture::FrameEvent{last.block(0.5f), quiet, std::nullopt}));
    ASSERT_TRUE(eventually([&] { return first.entered(); }));
    if (c.other == Other::stop) (void)stop_tx.send(true);
    if (c.other == Other::pause) pause(true);
    if (c.other == Other::event) event(0, ev::Transcript{true, std::string("hallo"), "g1-u1", "hello"});
    first.open();
    // `last` holds the loop once it has framed the whole backlog (or, after
    // a stop, drops the queue).
    const bool reached = eventually([&] { return last.entered(); });
    bool served = false;
    // A stop and a pause both mute first thing.
    if (c.other != Other::event) served = muted->load();
    if (c.other == Other::event) served = of_type("segment").size() == 1;
    last.open();
    ASSERT_TRUE(reached);
    EXPECT_TRUE(served) << "served before the backlog was through";
  }
}

}  // namespace
}  // namespace omvi::session
