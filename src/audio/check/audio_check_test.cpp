/*
 * Tests the level arithmetic directly, and the two coroutines on a scripted event channel in place
 * of a real capture. The test thread plays both sides: it sends events or moves a manual clock,
 * then polls the io_context until nothing more is ready, so every step has a definite result and
 * no test sleeps. ScriptedCheck drives audio_check this way and records its payloads, log and
 * result, while LevelTracking drives track_capture_level and exposes the cell it writes.
 */
#include "audio/check/audio_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/channel.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/capturing_log_sink.h"

namespace omvi::audio::check {
namespace {

using namespace std::chrono_literals;
using capture::CaptureError;
using capture::CaptureErrorKind;
using capture::CaptureEvent;
using capture::FrameEvent;

// 480 samples are 20 ms at 24 kHz, which is why the frame tests step the clock by 20 ms.
constexpr std::size_t kChunk = 480;
// A constant block of this value has an RMS of exactly −30 dBFS.
const float kMinus30Dbfs = static_cast<float>(std::pow(10.0, -1.5));

capture::SampleBlock block(float value, std::size_t n = kChunk) {
  return std::make_shared<const std::vector<float>>(n, value);
}

// The sign flips every 12 samples, so the default 480 hold 20 whole periods. Every sample has the
// same magnitude, so the RMS is the amplitude itself, whatever the length.
std::vector<float> square(float amplitude, std::size_t n = kChunk) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i / 12) % 2 == 0 ? amplitude : -amplitude;
  return out;
}

// The scale runs over 50 dB from −60 to −10 dBFS: −35 dBFS is 25 dB up and gives 0.5, −30 dBFS is
// 30 dB up and gives 0.6. The last rows show that values beyond either end are held at 0 or 1.
TEST(AudioCheckLevels, MapsRmsOntoZeroToOne) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    float level;
  };
  const std::vector<Case> cases = {
      {"empty block", {}, 0.0f},
      {"silence", std::vector<float>(kChunk, 0.0f), 0.0f},
      {"full-scale square", square(1.0f), 1.0f},
      {"-30 dBFS", std::vector<float>(kChunk, kMinus30Dbfs), 0.6f},
      {"-10 dBFS is the top", std::vector<float>(kChunk, static_cast<float>(std::pow(10.0, -0.5))), 1.0f},
      {"-60 dBFS is the bottom", std::vector<float>(kChunk, 1e-3f), 0.0f},
      {"-35 dBFS", square(static_cast<float>(std::pow(10.0, -1.75))), 0.5f},
      {"below the floor", std::vector<float>(kChunk, 1e-9f), 0.0f},
      {"above full scale", square(4.0f), 1.0f},
  };
  // Compared with a tolerance because the levels pass through a square root and a logarithm in
  // floating point.
  for (const auto& c : cases) EXPECT_NEAR(block_level(c.samples), c.level, 1e-4) << c.what;
  EXPECT_NEAR(block_rms(square(0.5f)), 0.5f, 1e-6);
  EXPECT_EQ(block_rms({}), 0.0f);
}

TEST(AudioCheckLevels, PayloadSendsNonFiniteLevelsAsNull) {
  EXPECT_EQ(levels_payload(0.25f, 1.0f).dump(), R"({"type":"levels","mic":0.25,"system":1.0})");
  EXPECT_EQ(levels_payload(NAN, INFINITY).dump(), R"({"type":"levels","mic":null,"system":null})");
  const std::vector<float> nan_block(kChunk, NAN);
  // A NaN sample has to survive the RMS and the mapping as NaN. Were it clamped to 0 or 1 on the
  // way, a broken signal would show as a plausible level.
  EXPECT_TRUE(levels_payload(block_level(nan_block), 0.0f)["mic"].is_null());
}

// Covers both sides of the upper limit (30 and 31) and the largest 64-bit value, which would
// overflow a signed duration if it were converted before being limited.
TEST(AudioCheckLevels, DurationOfTheAskedSeconds) {
  struct Case {
    std::optional<std::uint64_t> seconds;
    std::chrono::milliseconds duration;
  };
  const std::vector<Case> cases = {{std::nullopt, 4s}, {0, 1s}, {1, 1s}, {7, 7s}, {30, 30s}, {31, 30s}, {120, 30s},
                                   {UINT64_MAX, 30s}};
  for (const auto& c : cases)
    EXPECT_EQ(check_duration(c.seconds), c.duration) << (c.seconds ? std::to_string(*c.seconds) : "absent");
}

// One check on a scripted capture, run on an io_context the test thread
// polls, with a manual clock: every step ends once the check waits again.
class ScriptedCheck {
 public:
  // The check is already under way when the constructor returns: it has started its capture and
  // waits for the first event, or it has finished if `start_error` was given.
  explicit ScriptedCheck(std::optional<std::uint64_t> seconds,
                         std::optional<CaptureError> start_error = std::nullopt) {
    auto [tx, rx] = core::make_bounded_channel<CaptureEvent>(64);
    events_ = std::move(tx);
    // std::function needs a copyable callable, so the handle sits behind a shared pointer and is
    // moved out when the check starts. That makes it good for a single start.
    auto handle = std::make_shared<std::optional<pipeline::CaptureHandle>>(
        pipeline::CaptureHandle{pipeline::CaptureFrames(std::move(rx), std::stop_source(), core::TaskHandle()),
                                std::nullopt, std::nullopt});
    AudioCheckEnv env;
    env.start = [this, handle, start_error]() -> CaptureResult {
      ++starts_;
      if (start_error) return unexpected(*start_error);
      auto h = std::move(**handle);
      handle->reset();
      return h;
    };
    env.emit = [this](const core::Json& payload) { emitted_.push_back(payload); };
    env.clock = &clock_;
    env.log = &log_;
    boost::asio::co_spawn(ctx_, audio_check(std::move(env), seconds, stop_.get_token()),
                          [this](std::exception_ptr e, Result<void, std::string> r) {
                            // An exception escaping the check is thrown on out of poll() and so
                            // reaches the running test instead of being lost.
                            if (e) std::rethrow_exception(e);
                            result_.emplace(std::move(r));
                          });
    settle();
  }
  // A check still running is stopped and run to its end: its frame waits in
  // the capture channel, not in the io_context, so destroying the context
  // would leave it behind.
  ~ScriptedCheck() {
    stop_.request_stop();
    settle();
    EXPECT_TRUE(done()) << "the check ends when asked to stop";
  }

  // Running out of ready work stops an io_context, and a stopped one runs nothing more; without
  // the restart, later polls would do nothing.
  void settle() {
    ctx_.restart();
    ctx_.poll();
  }
  // The clock moves first, so that the check sees the new time when the poll resumes it.
  void advance(core::Clock::duration d) {
    clock_.advance(d);
    settle();
  }
  // The assertion leaves only this helper, not the test that called it. A test that must not go on
  // after a failed send has to look for the fatal failure itself.
  void send(CaptureEvent event) {
    ASSERT_TRUE(events_.try_send(std::move(event)));
    settle();
  }
  // The same, with the send itself (the capture task's part: a ring from
  // outside the check's context posts its resumption, which allocates) left
  // out of an allocation count.
  void send_from_capture(CaptureEvent event) {
    {
      // The inner braces end the exemption right after the send, so what the check allocates while
      // settling is still counted.
      testing::UncountedThread capture_task;
      ASSERT_TRUE(events_.try_send(std::move(event)));
    }
    settle();
  }
  // Closes the sending side, which the check sees as the end of its capture.
  void end_stream() {
    events_.close();
    settle();
  }

  bool done() const { return result_.has_value(); }
  // Only to be called once done() is true, since it reads the optional without testing it.
  const Result<void, std::string>& result() const { return *result_; }
  const std::vector<core::Json>& emitted() const { return emitted_; }
  // Seen from the sender, the channel is closed once the check has closed its stream. It says
  // something about the check only where the test has not called end_stream().
  bool capture_released() const { return events_.is_closed(); }
  int starts() const { return starts_; }
  const testing::CapturingLogSink& log() const { return log_; }

 private:
  // Declared first and therefore destroyed last, after the clock and the log that the check points
  // to. The destructor has to finish the check while those still exist.
  boost::asio::io_context ctx_;
  core::ManualClock clock_;
  testing::CapturingLogSink log_;
  core::Sender<CaptureEvent> events_;
  std::stop_source stop_;
  std::vector<core::Json> emitted_;
  std::optional<Result<void, std::string>> result_;
  int starts_ = 0;
};

core::Json zeros() { return levels_payload(0.0f, 0.0f); }

// Levels go out only on a frame that comes at least 50 ms after the last ones. With a frame every
// 20 ms that is each third frame, hence `i / 3` payloads after frame i.
TEST(AudioCheck, EmitsEverySixtyMillisecondsForTwentyMillisecondFrames) {
  ScriptedCheck check(1);
  // Loud raw microphone, echo-cancelled microphone at −30 dBFS, silent system
  // audio: the levels must follow the echo-cancelled signal.
  for (int i = 1; i <= 48; ++i) {  // 960 ms of frames
    check.advance(20ms);
    check.send(FrameEvent{block(1.0f), block(0.0f), block(kMinus30Dbfs)});
    ASSERT_EQ(check.emitted().size(), static_cast<std::size_t>(i / 3)) << "after frame " << i;
    ASSERT_FALSE(check.done());
  }
  for (const auto& payload : check.emitted()) {
    EXPECT_EQ(payload["type"], "levels");
    EXPECT_NEAR(payload["mic"].get<double>(), 0.6, 1e-4);
    EXPECT_EQ(payload["system"].get<double>(), 0.0);
  }
  // The frames end at 960 ms, so these two steps reach 999 ms and then exactly 1000 ms. The
  // deadline itself already counts as reached.
  check.advance(39ms);
  EXPECT_FALSE(check.done());
  check.advance(1ms);  // the one-second deadline
  ASSERT_TRUE(check.done());
  EXPECT_TRUE(check.result());
  // 48 frames give 16 payloads, and the closing zeros make 17.
  ASSERT_EQ(check.emitted().size(), 17u);
  EXPECT_EQ(check.emitted().back(), zeros());
  EXPECT_TRUE(check.capture_released());
}

TEST(AudioCheck, MeasuresTheRawMicrophoneAndSystemAudioWithoutEchoCancellation) {
  ScriptedCheck check(std::nullopt);
  const auto loud = square(1.0f);
  // Exactly the interval, which is enough for the first frame to be reported.
  check.advance(50ms);
  check.send(FrameEvent{block(kMinus30Dbfs), std::make_shared<const std::vector<float>>(loud), std::nullopt});
  ASSERT_EQ(check.emitted().size(), 1u);
  EXPECT_NEAR(check.emitted()[0]["mic"].get<double>(), 0.6, 1e-4);
  EXPECT_NEAR(check.emitted()[0]["system"].get<double>(), 1.0, 1e-6);
}

// With no frames, only the deadline can wake the check, so this shows that the wait is bound to
// the clock and that silence yields just the closing zeros.
TEST(AudioCheck, RunsForTheAskedSecondsWhenNoFrameComes) {
  struct Case {
    std::optional<std::uint64_t> seconds;
    std::chrono::milliseconds duration;
  };
  for (const Case c : {Case{std::nullopt, 4000ms}, Case{0, 1000ms}, Case{120, 30000ms}}) {
    ScriptedCheck check(c.seconds);
    // In poll-sized steps, then a jump that lands a millisecond short.
    for (auto t = 0ms; t + 250ms < c.duration; t += 250ms) check.advance(250ms);
    EXPECT_FALSE(check.done()) << c.duration.count();
    // Takes the clock to one millisecond before the deadline. For 4000 ms the loop makes 15 steps
    // to 3750 ms, and this adds 4000 − 3750 − 1 = 249 ms, reaching 3999 ms.
    check.advance(c.duration - (c.duration - 1ms) / 250ms * 250ms - 1ms);
    EXPECT_FALSE(check.done()) << c.duration.count();
    check.advance(1ms);
    ASSERT_TRUE(check.done()) << c.duration.count();
    EXPECT_EQ(check.emitted(), std::vector<core::Json>{zeros()});
  }
}

TEST(AudioCheck, EndsAtItsDeadlineWhileFramesKeepComing) {
  ScriptedCheck check(0);
  // A frame every 10 ms keeps the check busy; it must still end at its
  // deadline, and with the frames still queued then left unread.
  for (int i = 0; i < 99; ++i) {
    check.advance(10ms);
    check.send(FrameEvent{block(0.0f), block(0.0f), std::nullopt});
  }
  // 99 frames at 10 ms have brought the clock to 990 ms, still short of the one-second deadline.
  EXPECT_FALSE(check.done());
  check.advance(10ms);
  ASSERT_TRUE(check.done());
  EXPECT_TRUE(check.result());
  // Levels go out at 50, 100 and so on up to 950 ms, which makes 19, and the zeros are the
  // twentieth.
  EXPECT_EQ(check.emitted().size(), 20u);  // one per 50 ms, then the zeros
  EXPECT_EQ(check.emitted().back(), zeros());
  EXPECT_TRUE(check.capture_released());
}

// Each frame meets a check that waits for it: waking, taking the frame and
// waiting again allocate nothing (on a clock that stands no levels go out).
TEST(AudioCheck, FramesThatMeetAWaitingCheckAllocateNothing) {
  ScriptedCheck check(30);
  // Built once, outside the counted part. Copies of the frame share its sample blocks, so sending
  // one creates no new sample data.
  const FrameEvent frame{block(kMinus30Dbfs), block(0.0f), std::nullopt};
  constexpr int kWarmUp = 20;
  constexpr int kFrames = 200;
  // The first rounds may allocate memory that is then kept for reuse, so they run before the
  // counting starts.
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(check.send_from_capture(frame));
  testing::start_counting_allocations();
  for (int i = 0; i < kFrames; ++i) {
    check.send_from_capture(frame);
    // Leaves the loop without returning, so that the counting is still switched off below.
    if (HasFatalFailure()) break;
  }
  // Counting stops before the assertions, whose own allocations must not enter the result.
  const std::size_t allocations = testing::stop_counting_allocations();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(allocations, 0u) << "over " << kFrames << " frames: " << static_cast<double>(allocations) / kFrames
                             << " per frame";
  // The clock never moved, so no interval has passed. Had levels gone out, building their JSON
  // would have been counted as well.
  EXPECT_TRUE(check.emitted().empty());
  EXPECT_FALSE(check.done());
}

// Both error events are logged with the "audio check: " prefix and leave the check running, even
// the one that announces the end of the capture. Closing the channel is what ends it, and that
// still counts as success.
TEST(AudioCheck, CaptureErrorsAreLoggedAndTheEndOfTheStreamEndsTheCheck) {
  ScriptedCheck check(30);
  const CaptureError failed = CaptureError::init_failed(capture::CaptureSource::Speaker, "no monitor");
  check.send(capture::SourceFailedEvent{capture::CaptureSource::Speaker, failed});
  EXPECT_TRUE(check.log().contains("audio check: " + failed.text())) << check.log().text();
  EXPECT_FALSE(check.done());
  // Past the 50 ms interval, so the next frame must produce levels; this proves that the check
  // still works after the first error.
  check.advance(60ms);
  check.send(FrameEvent{block(kMinus30Dbfs), block(0.0f), std::nullopt});
  ASSERT_EQ(check.emitted().size(), 1u);
  const CaptureError ended(CaptureErrorKind::MicStreamEnded);
  check.send(capture::CaptureStoppedEvent{ended});
  EXPECT_TRUE(check.log().contains("audio check: " + ended.text())) << check.log().text();
  EXPECT_FALSE(check.done());
  check.end_stream();
  ASSERT_TRUE(check.done());
  EXPECT_TRUE(check.result());
  ASSERT_EQ(check.emitted().size(), 2u);
  EXPECT_EQ(check.emitted().back(), zeros());
}

// The check finishes inside the constructor. The start is tried once and not repeated, and no
// closing zeros are sent because no levels were ever shown.
TEST(AudioCheck, StartFailureFailsWithTheCaptureErrorAndEmitsNothing) {
  const CaptureError error(CaptureErrorKind::MicOpenFailed);
  ScriptedCheck check(std::nullopt, error);
  ASSERT_TRUE(check.done());
  EXPECT_EQ(check.starts(), 1);
  ASSERT_FALSE(check.result());
  EXPECT_EQ(check.result().error(), "couldn't open audio capture: " + error.text());
  EXPECT_TRUE(check.emitted().empty());
}

// track_capture_level on a scripted stream, polled by the test thread.
struct LevelTracking {
  boost::asio::io_context ctx;
  core::Sender<CaptureEvent> events;
  // The coroutine receives only a weak pointer, so this is the one lasting owner and resetting it
  // makes the cell go away. It starts at −1, which no RMS can be, so a stored 0 is distinguishable
  // from nothing stored.
  std::shared_ptr<LevelCell> cell = std::make_shared<LevelCell>(-1.0f);
  bool ended = false;

  LevelTracking() {
    auto [tx, rx] = core::make_bounded_channel<CaptureEvent>(16);
    events = std::move(tx);
    boost::asio::co_spawn(
        ctx,
        track_capture_level(pipeline::CaptureFrames(std::move(rx), std::stop_source(), core::TaskHandle()), cell),
        [this](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
          ended = true;
        });
    settle();
  }
  // Runs the coroutine until it waits for an event again or has ended.
  void settle() {
    ctx.restart();
    ctx.poll();
  }
  void send(CaptureEvent e) {
    ASSERT_TRUE(events.try_send(std::move(e)));
    settle();
  }
};

// The speaker block is louder than both microphone signals throughout, so a value taken from the
// wrong signal would show at once.
TEST(CaptureLevel, KeepsTheMicrophoneRmsPreferringTheEchoCancelledSignal) {
  LevelTracking t;
  t.send(FrameEvent{block(0.5f), block(1.0f), std::nullopt});
  EXPECT_FLOAT_EQ(t.cell->load(), 0.5f);
  t.send(FrameEvent{block(0.5f), block(1.0f), block(0.125f)});
  EXPECT_FLOAT_EQ(t.cell->load(), 0.125f);
  // An empty block stores 0 and does not leave the 0.125 of the previous frame standing.
  t.send(FrameEvent{block(0.5f, 0), block(0.5f, 0), std::nullopt});
  EXPECT_FLOAT_EQ(t.cell->load(), 0.0f);
  // Errors change nothing.
  t.send(capture::SourceFailedEvent{capture::CaptureSource::Mic, CaptureError(CaptureErrorKind::MicOpenFailed)});
  EXPECT_FLOAT_EQ(t.cell->load(), 0.0f);
  EXPECT_FALSE(t.ended);
  // The cell still exists here, so it is the end of the stream alone that finishes the coroutine.
  t.events.close();
  t.settle();
  EXPECT_TRUE(t.ended);
}

TEST(CaptureLevel, StopsOnceTheCellIsDroppedWhileFramesKeepComing) {
  LevelTracking t;
  t.send(FrameEvent{block(0.25f), block(0.0f), std::nullopt});
  std::weak_ptr<LevelCell> weak = t.cell;
  t.cell.reset();
  // Dropping the cell wakes nobody: the coroutine is still waiting for an event and finds the cell
  // gone only when the next one arrives.
  EXPECT_FALSE(t.ended);
  t.send(FrameEvent{block(0.25f), block(0.0f), std::nullopt});
  EXPECT_TRUE(t.ended);
  // The coroutine's own temporary hold on the cell did not outlast the frame it handled.
  EXPECT_TRUE(weak.expired());
  // The stream was dropped, which stops its capture.
  EXPECT_TRUE(t.events.is_closed());
}

}  // namespace
}  // namespace omvi::audio::check
