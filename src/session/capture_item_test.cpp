// Capture items of the three capture kinds, and the demo run.
#include "session/capture_item.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "session/session_task.h"
#include "session/session_test_rig.h"
#include "tests/support/eventually.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
using audio::capture::CaptureError;
using audio::capture::CaptureErrorKind;
using audio::capture::CaptureSource;
using omvi::testing::eventually;
using testing::Recorded;

// Every sample has the same value, so the RMS of a block is |v| and one sample tells which stream
// a chunk took it from.
SampleBlock block(std::size_t n, float v) { return std::make_shared<const std::vector<float>>(n, v); }

// The runtime's worker runs the call under test while the test thread sends events and moves the
// clock. A test therefore waits with yielded() before it reads `item`, and waits for a visible
// effect before it moves the time under a running call.
class CaptureItemTest : public ::testing::Test {
 protected:
  // Puts a new channel behind a capture without any audio device. Overwriting `events` drops the
  // sender of the previous capture.
  RunCapture full() {
    auto [tx, rx] = core::make_unbounded_channel<audio::capture::CaptureEvent>();
    events = std::move(tx);
    audio::pipeline::CaptureHandle handle;
    handle.frames = audio::pipeline::CaptureFrames(std::move(rx), std::stop_source{}, core::TaskHandle{});
    return FullCapture{std::move(handle)};
  }

  // Starts one next_capture_item call; `item` is set when it yields.
  void next() {
    // Both are cleared before the spawn; otherwise yielded() could answer for the previous call
    // and hand the test its old item.
    item.reset();
    done = false;
    // The lambda has no captures and gets the fixture as an argument: the closure is a temporary
    // that is gone after this statement, while arguments live on in the coroutine's frame.
    call = runtime.spawn("next", [](CaptureItemTest* t) -> boost::asio::awaitable<void> {
      const DiagnosticLine line = [t](const std::string& l) { t->lines.add(l); };
      auto got = co_await next_capture_item(t->capture, t->cursor, t->clock, line, {});
      t->item = std::move(got);
      // Stored after `item`, so a thread that reads true here also sees the finished item.
      t->done = true;
    }(this));
  }
  bool yielded() { return eventually([&] { return done.load(); }); }

  core::Runtime runtime{core::null_log_sink(), {.num_workers = 1, .num_blocking = 1}};
  core::ManualClock clock;
  core::Sender<audio::capture::CaptureEvent> events;
  std::optional<RunCapture> capture;
  // Outlives a single call: a failure noted in one call is still being timed in the next one.
  CaptureCursor cursor;
  Recorded<std::string> lines;
  std::optional<CaptureItem> item;
  std::atomic<bool> done{false};
  core::TaskHandle call;
};

// Three different levels show where each block ends up: the microphone side must come out as the
// third, 0.1, and not as the first, 0.9.
TEST_F(CaptureItemTest, AFrameCarriesTheEchoCancelledMicrophoneWhenThereIsOne) {
  capture = full();
  cursor.is_me = true;
  (void)events.try_send(audio::capture::FrameEvent{block(480, 0.9f), block(480, 0.2f), block(480, 0.1f)});
  next();
  ASSERT_TRUE(yielded());
  const auto& chunk = std::get<CapturedChunk>(*item);
  EXPECT_NEAR(mic_rms_of(chunk), 0.1f, 1e-6);
  EXPECT_EQ(samples_of(chunk.mic)[0], 0.1f);
  EXPECT_EQ(samples_of(chunk.system)[0], 0.2f);
  EXPECT_FALSE(chunk.real_count);
}

// The main source is the microphone on kind me and the speaker on other kinds. Its failure opens a
// window of 6 s; the other source may stay away and frames still come through as chunks.
TEST_F(CaptureItemTest, TheMainSourceMayFailForLessThanSixSeconds) {
  const struct {
    const char* name;
    bool is_me;
    CaptureSource failing;
    std::optional<std::chrono::milliseconds> back_after;  // none: it never starts again
    bool fails;
  } cases[] = {
      {"microphone back at 5.9 s", true, CaptureSource::Mic, 5900ms, false},
      {"microphone gone for good", true, CaptureSource::Mic, std::nullopt, true},
      {"speaker failing on kind me", true, CaptureSource::Speaker, std::nullopt, false},
      {"microphone failing on another kind", false, CaptureSource::Mic, std::nullopt, false},
      {"speaker gone on another kind", false, CaptureSource::Speaker, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture = full();
    // A new cursor per case, or the failure time of the previous case would still be running.
    cursor = CaptureCursor{c.is_me, std::nullopt};
    lines.clear();
    (void)events.try_send(audio::capture::SourceFailedEvent{c.failing, CaptureError(CaptureErrorKind::MicStreamEnded)});
    next();
    // A failing speaker on another kind gives false == false, so it is the main source; a failing
    // microphone there gives true == false, so it is not.
    const bool main_source = (c.failing == CaptureSource::Mic) == c.is_me;
    // Time may move only once the failure has been handled. For the main source that also means
    // the call sleeps on the clock: a failure timed after the jump would end its window later than
    // the test expects. The other source starts no window, so there is no sleeper to wait for.
    ASSERT_TRUE(eventually([&] { return lines.size() == 1 && (!main_source || clock.waiters() > 0); }));
    EXPECT_FALSE(done.load()) << "a failure alone yields nothing";
    EXPECT_EQ(lines.all()[0].rfind(std::string("capture: ") + audio::capture::capture_source_name(c.failing) + ": ", 0), 0u)
        << lines.all()[0];
    if (c.back_after) {
      clock.advance(*c.back_after);
      (void)events.try_send(audio::capture::SourceStartedEvent{c.failing, std::nullopt});
      // The cursor belongs to the running call; what the test can see is the
      // call giving up its sleep until the window's end.
      ASSERT_TRUE(eventually([&] { return clock.waiters() == 0; }));
      // Now 5.9 + 1 = 6.9 s after the failure. The call would have failed at 6 s had the restart
      // not ended the window.
      clock.advance(1s);
    } else {
      // Exactly the limit: 6 s already counts as failed.
      clock.advance(6s);
    }
    if (c.fails) {
      ASSERT_TRUE(yielded()) << "the waiting call yields at the 6 s mark";
      EXPECT_EQ(std::get<CaptureFailed>(*item).message, kCaptureFailed);
    } else {
      (void)events.try_send(audio::capture::FrameEvent{block(480, 0.f), block(480, 0.f), std::nullopt});
      ASSERT_TRUE(yielded());
      EXPECT_TRUE(std::holds_alternative<CapturedChunk>(*item));
    }
  }
}

// The first call takes both queued events: it notes the failure, goes on and returns the frame.
// The failure stays in the cursor, so at 6 s the next call fails although another frame is queued.
TEST_F(CaptureItemTest, FramesDoNotClearAFailureAndTheNextCallAfterSixSecondsFails) {
  capture = full();
  cursor.is_me = true;
  (void)events.try_send(audio::capture::SourceFailedEvent{CaptureSource::Mic, CaptureError(CaptureErrorKind::MicStreamEnded)});
  (void)events.try_send(audio::capture::FrameEvent{block(480, 0.f), block(480, 0.f), std::nullopt});
  next();
  ASSERT_TRUE(yielded());
  EXPECT_TRUE(std::holds_alternative<CapturedChunk>(*item));
  clock.advance(6s);
  (void)events.try_send(audio::capture::FrameEvent{block(480, 0.f), block(480, 0.f), std::nullopt});
  next();
  ASSERT_TRUE(yielded());
  EXPECT_TRUE(std::holds_alternative<CaptureFailed>(*item));
}

// The clock is not moved in either half: a stop event and a closed channel both fail the run
// without the 6 s window.
TEST_F(CaptureItemTest, AStoppedOrEndedCaptureFailsAtOnce) {
  capture = full();
  (void)events.try_send(audio::capture::CaptureStoppedEvent{CaptureError(CaptureErrorKind::MicStreamEnded)});
  next();
  ASSERT_TRUE(yielded());
  EXPECT_EQ(std::get<CaptureFailed>(*item).message, kCaptureFailed);
  EXPECT_EQ(lines.all().at(0).rfind("capture: ", 0), 0u);
  capture = full();
  events.reset();
  next();
  ASSERT_TRUE(yielded());
  EXPECT_TRUE(std::holds_alternative<CaptureFailed>(*item));
}

// Both rounds end in the same CaptureFailed; the error in the status decides whether a line is
// written.
TEST_F(CaptureItemTest, TheTapEndsWithItsErrorLineWhenItHasOne) {
  for (bool with_error : {true, false}) {
    SCOPED_TRACE(with_error);
    lines.clear();
    auto [tx, rx] = core::make_bounded_channel<audio::tap::TapChunk>(200);
    auto status = std::make_shared<audio::tap::TapStatus>();
    // The tap's chunk brings no microphone samples, so the microphone level has to come from this
    // cell.
    auto level = std::make_shared<audio::check::LevelCell>(0.25f);
    capture.emplace(TapCapture{std::move(rx), status, level, nullptr});
    audio::tap::TapChunk c;
    c.samples.fill(0.5f);
    // A time in the past tells a copied time stamp from one taken when the chunk is handed out.
    c.captured_at = clock.now() - 1s;
    c.real = 100;
    (void)tx.try_send(c);
    next();
    ASSERT_TRUE(yielded());
    const auto& chunk = std::get<CapturedChunk>(*item);
    EXPECT_EQ(chunk.captured_at, c.captured_at);
    EXPECT_EQ(chunk.real_count, 100u);
    EXPECT_EQ(chunk.mic_rms, 0.25f);
    EXPECT_TRUE(samples_of(chunk.mic).empty());
    // Set before the channel closes, so the error is in place by the time the end is seen.
    if (with_error) status->set_error("System audio capture stopped.");
    tx.reset();
    next();
    ASSERT_TRUE(yielded());
    EXPECT_EQ(std::get<CaptureFailed>(*item).message, kCaptureFailed);
    if (with_error) {
      EXPECT_EQ(lines.all(), std::vector<std::string>{"system audio: System audio capture stopped."});
    } else {
      EXPECT_EQ(lines.size(), 0u);
    }
  }
}

// The error is already recorded while a chunk is still queued. That chunk must come out first; the
// status decides the outcome once the chunks have ended.
TEST_F(CaptureItemTest, AFileEndsOrFailsWhenItCouldNotBeReadToTheEnd) {
  for (bool read_error : {false, true}) {
    SCOPED_TRACE(read_error);
    auto [tx, rx] = core::make_bounded_channel<audio::file::FileChunk>(64);
    auto status = std::make_shared<audio::file::FileSourceStatus>();
    capture.emplace(FileCapture{FileSource{std::move(rx), status}});
    audio::file::FileChunk chunk{};
    chunk[0] = 0.5f;
    (void)tx.try_send(chunk);
    if (read_error) status->set_error("can't read this file: it ends early");
    tx.reset();
    next();
    ASSERT_TRUE(yielded());
    EXPECT_EQ(samples_of(std::get<CapturedChunk>(*item).system)[0], 0.5f);
    next();
    ASSERT_TRUE(yielded());
    if (read_error) {
      EXPECT_EQ(std::get<CaptureFailed>(*item).message, kFileUnreadable);
    } else {
      EXPECT_TRUE(std::holds_alternative<CaptureEnd>(*item));
    }
  }
}

// What try_capture_item answers on each kind of capture: none while nothing
// is queued (and the later chunk is still there), the queued chunk, then the
// capture's end as the waiting call gives it.
TEST_F(CaptureItemTest, TakingWithoutWaitingGivesWhatIsQueuedAndNothingElse) {
  enum class Kind { full, tap, file_end, file_unreadable };
  const struct {
    const char* name;
    Kind kind;
    const char* end;  // "failed", "unreadable" or "end"
  } cases[] = {
      {"full capture", Kind::full, "failed"},
      {"tap", Kind::tap, "failed"},
      {"file read to its end", Kind::file_end, "end"},
      {"file that ends early", Kind::file_unreadable, "unreadable"},
  };
  // Runs on the test thread with no coroutine, so its answers are checked right away without
  // polling.
  const auto take = [&] { return try_capture_item(capture, cursor, clock, [&](const std::string& l) { lines.add(l); }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branches because `send` and `finish` refer to them, and because a
    // sender left inside a branch would be dropped there and end its channel too early.
    core::Sender<audio::tap::TapChunk> tap_tx;
    core::Sender<audio::file::FileChunk> file_tx;
    std::shared_ptr<audio::file::FileSourceStatus> file_status;
    std::function<void(float)> send;
    std::function<void()> finish;
    if (c.kind == Kind::full) {
      capture = full();
      send = [&](float v) { (void)events.try_send(audio::capture::FrameEvent{block(480, v), block(480, 0.f), std::nullopt}); };
      finish = [&] { events.reset(); };
    } else if (c.kind == Kind::tap) {
      auto [tx, rx] = core::make_bounded_channel<audio::tap::TapChunk>(200);
      tap_tx = std::move(tx);
      capture.emplace(TapCapture{std::move(rx), std::make_shared<audio::tap::TapStatus>(), nullptr, nullptr});
      send = [&](float v) {
        audio::tap::TapChunk chunk;
        chunk.samples.fill(v);
        (void)tap_tx.try_send(chunk);
      };
      finish = [&] { tap_tx.reset(); };
    } else {
      auto [tx, rx] = core::make_bounded_channel<audio::file::FileChunk>(64);
      file_tx = std::move(tx);
      file_status = std::make_shared<audio::file::FileSourceStatus>();
      capture.emplace(FileCapture{FileSource{std::move(rx), file_status}});
      send = [&](float v) {
        audio::file::FileChunk chunk;
        chunk.fill(v);
        (void)file_tx.try_send(chunk);
      };
      finish = [&] {
        if (c.kind == Kind::file_unreadable) file_status->set_error("can't read this file: it ends early");
        file_tx.reset();
      };
    }
    EXPECT_FALSE(take()) << "nothing is queued";
    send(0.25f);
    send(0.5f);
    for (float expected : {0.25f, 0.5f}) {
      auto got = take();
      ASSERT_TRUE(got);
      const auto& chunk = std::get<CapturedChunk>(*got);
      // The sent value is on the microphone side of a full capture, but on the system side of a
      // tap or file chunk.
      const auto samples = samples_of(c.kind == Kind::full ? chunk.mic : chunk.system);
      ASSERT_EQ(samples.size(), 480u);
      EXPECT_EQ(samples[0], expected) << "in the order sent, none skipped";
    }
    // Both chunks are taken and the sender is still open, so an empty queue must not pass for the
    // end.
    EXPECT_FALSE(take());
    finish();
    auto got = take();
    ASSERT_TRUE(got);
    if (std::string(c.end) == "end") {
      EXPECT_TRUE(std::holds_alternative<CaptureEnd>(*got));
    } else {
      EXPECT_EQ(std::get<CaptureFailed>(*got).message,
                std::string(c.end) == "failed" ? std::string(kCaptureFailed) : std::string(kFileUnreadable));
    }
  }
}

// No sleeper marks the end of the window here; it is found when the function is called again. At 0
// s there is nothing to give, at 5.9 s the queued frame still comes out, and at 5.9 + 0.1 = 6 s
// the run fails.
TEST_F(CaptureItemTest, TakingWithoutWaitingFollowsTheMainSourcesFailureWindow) {
  capture = full();
  cursor.is_me = true;
  const DiagnosticLine line = [&](const std::string& l) { lines.add(l); };
  (void)events.try_send(audio::capture::SourceFailedEvent{CaptureSource::Mic, CaptureError(CaptureErrorKind::MicStreamEnded)});
  EXPECT_FALSE(try_capture_item(capture, cursor, clock, line)) << "a failure alone yields nothing";
  EXPECT_EQ(lines.size(), 1u);
  // Exact equality holds because the manual clock has not moved since the failure was taken.
  EXPECT_EQ(cursor.failure_since, clock.now());
  clock.advance(5900ms);
  (void)events.try_send(audio::capture::FrameEvent{block(480, 0.f), block(480, 0.f), std::nullopt});
  auto got = try_capture_item(capture, cursor, clock, line);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<CapturedChunk>(*got)) << "frames still count within the window";
  clock.advance(100ms);
  got = try_capture_item(capture, cursor, clock, line);
  ASSERT_TRUE(got) << "the window's end fails the run with nothing queued";
  EXPECT_EQ(std::get<CaptureFailed>(*got).message, kCaptureFailed);
}

class DemoRunTest : public CaptureItemTest {
 protected:
  // Moves `capture` into the loop, so a test sets a new one before each start. The context has no
  // run id, which lets a payload be compared directly with what the builders return.
  void start_demo() {
    auto services = std::make_shared<SessionServices>();
    services->runtime = &runtime;
    services->clock = &clock;
    auto [stop_sender, stop_rx] = core::make_oneshot<bool>();
    stop_tx = std::move(stop_sender);
    auto in = std::make_unique<DemoRunInputs>(EmitContext{[this](const core::Json& p) { payloads.add(p); }, std::nullopt},
                                              std::move(capture), true, std::move(stop_rx));
    auto loop = demo_loop(services, std::move(in));
    demo = runtime.spawn("demo", std::move(loop));
  }
  // Flattens the payloads to words: a status becomes its state and everything else "levels", which
  // suits runs that send just these two types.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& p : payloads.all()) out.push_back(p["type"] == "status" ? p["state"].get<std::string>() : "levels");
    return out;
  }

  Recorded<core::Json> payloads;
  core::OneShotSender<bool> stop_tx;
  core::TaskHandle demo;
};

TEST_F(DemoRunTest, LevelsComeAtMostEveryFiftyMillisecondsUntilTheStop) {
  capture = full();
  start_demo();
  for (int i = 0; i < 6; ++i) {
    clock.advance(20ms);
    (void)events.try_send(audio::capture::FrameEvent{block(480, 0.01f), block(480, 0.f), std::nullopt});
    // Waiting for the queue to drain keeps the frames 20 ms apart; otherwise several could be
    // taken at the same clock time.
    ASSERT_TRUE(eventually([&] { return events.size() == 0; }));
  }
  (void)stop_tx.send(true);
  ASSERT_TRUE(demo.join_for(60s));
  const auto all = payloads.all();
  EXPECT_EQ(all.front(), live_payload(true, std::nullopt));
  const auto seen = types();
  // Frames 20 ms apart over 120 ms: one or two levels (never two within
  // 50 ms), then the zeros at the end.
  const auto levels = std::count(seen.begin(), seen.end(), "levels");
  EXPECT_GE(levels, 2);
  EXPECT_LE(levels, 3);
  EXPECT_EQ(seen.back(), "idle");
  EXPECT_EQ(all[all.size() - 2], audio::check::levels_payload(0.f, 0.f));
  // The first payload after "live": an RMS of 0.01 is sent as level 0.4.
  EXPECT_NEAR(all[1]["mic"].get<double>(), 0.4, 1e-4);
  EXPECT_FALSE(all[1].contains("voice"));
}

TEST_F(DemoRunTest, AFileEndsIdleAndAFailureEndsInError) {
  {
    auto [tx, rx] = core::make_bounded_channel<audio::file::FileChunk>(64);
    capture.emplace(FileCapture{FileSource{std::move(rx), std::make_shared<audio::file::FileSourceStatus>()}});
    // Closed before the start, so the loop meets the end of the file with its first item and sends
    // just the closing zeros before "idle".
    tx.reset();
    start_demo();
    ASSERT_TRUE(demo.join_for(60s));
    EXPECT_EQ(types(), (std::vector<std::string>{"live", "levels", "idle"}));
  }
  payloads.clear();
  capture = full();
  (void)events.try_send(audio::capture::CaptureStoppedEvent{CaptureError(CaptureErrorKind::MicStreamEnded)});
  start_demo();
  ASSERT_TRUE(demo.join_for(60s));
  // A failure goes straight to the error, with neither the closing levels nor "idle".
  EXPECT_EQ(types(), (std::vector<std::string>{"live", "error"}));
  EXPECT_EQ(payloads.all().back()["message"], kCaptureFailed);
}

}  // namespace
}  // namespace omvi::session
