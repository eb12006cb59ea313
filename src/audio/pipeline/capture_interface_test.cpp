// The capture interface with sources whose rings the test fills: the starts,
// the forwarding task of a microphone-only capture, the switches and dropping
// the stream. No device, no model; the supervisors run on a manual clock.
#include "audio/pipeline/capture_interface.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/capture/ring_source_test_support.h"
#include "audio/pipeline/loop_harness.h"
#include "tests/support/eventually.h"

namespace omvi::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::CaptureError;
using capture::CaptureErrorKind;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::FrameEvent;
using capture::testing::RingSource;
using testing::describe;
using testing::kWait;

// One runtime serves every test in the process, built on first use. Its task count therefore spans
// tests, which is why FullCapture waits for it to fall to zero before the next test begins.
core::Runtime& runtime() {
  static core::Runtime rt(core::null_log_sink(), {.num_workers = 2, .num_blocking = 2, .name = "iface"});
  return rt;
}

// Turns the next event, or the reason none came, into one comparable string; an end reads as
// "(ended)". Because the wait is bounded by kWait, a missing event shows up as a text mismatch
// instead of a hang.
std::string next_text(CaptureFrames& frames) {
  auto e = frames.next_for(kWait);
  return e ? describe(*e) : std::string("(") + to_string(e.error()) + ")";
}

// ---- the forwarding task of a single-source capture

struct ForwardCase {
  CaptureSource source;
  bool reader_error;  // else the reader ends
  // Expected code of the final CaptureStopped: 6 and 7 for a reader error on Mic and Speaker, 8
  // and 9 for the reader's end.
  std::uint8_t stop_code;
};

// Runs the task over both sources and both ways a reader can finish. In each case the last event
// must be the stop with the right code, after which the stream reports ended, and the side without
// a source must carry as many zeros as the signal has samples.
TEST(CaptureInterfaceForwarding, FramesThenOneStopAndTheEnd) {
  for (const ForwardCase& c : {ForwardCase{CaptureSource::Mic, true, 6}, ForwardCase{CaptureSource::Mic, false, 8},
                               ForwardCase{CaptureSource::Speaker, true, 7},
                               ForwardCase{CaptureSource::Speaker, false, 9}}) {
    SCOPED_TRACE(std::string(capture::capture_source_name(c.source)) + (c.reader_error ? " error" : " end"));
    auto source = std::make_shared<RingSource>();
    auto channel = core::make_bounded_channel<CaptureEvent>(kCaptureEventCapacity);
    std::stop_source stop;
    auto task = runtime().spawn("forward", mic_capture_task(source->stream(), std::move(channel.first),
                                                            stop.get_token(), c.source, core::steady_clock()));
    // The stop source shares its state with the token given to the task, so dropping `frames` at
    // the end of an iteration cancels that iteration's task and no other.
    CaptureFrames frames(std::move(channel.second), stop, task);
    source->push(480, 0.5f);
    // The error case reads its frame before breaking the rate, so the frame is known to have been
    // forwarded before the failure. The end case needs no such step, because samples still queued
    // are flushed when the ring ends.
    if (c.reader_error) {
      auto first = frames.next_for(kWait);
      ASSERT_TRUE(first);
      source->break_rate();
    } else {
      source->push(200, 0.5f);  // a short last chunk, flushed at the end
      source->end();
    }
    std::vector<CaptureEvent> events;
    // Stands in for the frame already read, so the size check below holds for both cases. Its
    // sample pointers are empty, so the checking loop must start at index 1 here; dereferencing
    // them would be undefined.
    if (c.reader_error) events.push_back(FrameEvent{});  // the frame read above
    for (;;) {
      auto e = frames.next_for(kWait);
      if (!e) {
        EXPECT_EQ(e.error(), FramesEnd::ended);
        break;
      }
      events.push_back(std::move(*e));
    }
    ASSERT_GE(events.size(), 2u);
    auto* stopped = std::get_if<capture::CaptureStoppedEvent>(&events.back());
    ASSERT_TRUE(stopped) << describe(events.back());
    EXPECT_EQ(stopped->error.code(), c.stop_code);
    std::size_t total = 0;
    // The bound i + 1 < size leaves out the last event, which is the stop and would make
    // std::get<FrameEvent> throw.
    for (std::size_t i = c.reader_error ? 1 : 0; i + 1 < events.size(); ++i) {
      auto& f = std::get<FrameEvent>(events[i]);
      const auto& signal = c.source == CaptureSource::Mic ? f.mic : f.speaker;
      const auto& silent = c.source == CaptureSource::Mic ? f.speaker : f.mic;
      ASSERT_EQ(signal->size(), silent->size());
      for (float v : *silent) ASSERT_EQ(v, 0.0f);
      for (float v : *signal) ASSERT_EQ(v, 0.5f);
      EXPECT_FALSE(f.mic_echo_cancelled);
      total += signal->size();
    }
    if (!c.reader_error) {
      // 480 + 200 pushed samples make 680: one full chunk and a short one.
      EXPECT_EQ(total, 680u) << "the short last chunk is delivered before the stop";
    }
    EXPECT_TRUE(source->wait_dropped(kWait)) << "the reader is released when the task ends";
  }
}

// Reads the bare receiver instead of a CaptureFrames, so the first result is exactly what the task
// left in the channel: closed, with no CaptureStopped before it. The stop may arrive before or
// after the task first runs, and the outcome must be the same.
TEST(CaptureInterfaceForwarding, CancellationEndsWithoutAnEvent) {
  auto source = std::make_shared<RingSource>();
  auto channel = core::make_bounded_channel<CaptureEvent>(kCaptureEventCapacity);
  std::stop_source stop;
  auto task = runtime().spawn("forward", mic_capture_task(source->stream(), std::move(channel.first),
                                                          stop.get_token(), CaptureSource::Mic, core::steady_clock()));
  stop.request_stop();
  auto end = channel.second.recv_for(kWait);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), core::ChannelError::closed);
  EXPECT_TRUE(source->wait_dropped(kWait));
}

// ---- start_mic_capture over injected operations

struct FakeMic {
  // Supplies the microphone operations on a ring and can fail at one chosen stage. The lambdas
  // from ops() hold a raw `this`, so the FakeMic must outlive every call made through them.
  RingSource ring;
  enum class Fail { none, open, worker, reader } fail = Fail::none;
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);

  capture::MicSourceOps ops() {
    capture::MicSourceOps o;
    o.open = [this](const std::optional<std::string>& preferred,
                    const std::vector<std::string>& excluded) -> Result<capture::MicDevice, CaptureError> {
      opens->fetch_add(1);
      // A microphone-only capture has no earlier failed device to avoid, so the exclusion list
      // must arrive empty.
      EXPECT_TRUE(excluded.empty());
      if (fail == Fail::open) return unexpected(CaptureError(CaptureErrorKind::NoInputDevice));
      capture::MicDevice device;
      device.source.description = preferred.value_or("Default Mic");
      return device;
    };
    o.spawn_worker = [this](const capture::MicDevice&) -> Result<capture::MicStream, CaptureError> {
      if (fail == Fail::worker)
        return unexpected(CaptureError(CaptureErrorKind::MicInitFailed, "timed out while starting the microphone stream"));
      // Passes the keep-alive on to the stream and gives up the ring's own reference. From then on
      // the ring counts as dropped once the stream's holder lets go; keeping the reference here
      // would make the is_dropped checks fail.
      auto stop_signal = ring.keepalive;
      ring.keepalive.reset();
      return capture::MicStream{capture::AsyncRingReader(ring.shared, "test"),
                                capture::MicConfig{1, 24000, capture::InputSampleFormat::F32, std::nullopt},
                                std::move(stop_signal)};
    };
    o.new_reader = [this](capture::MicStream stream, std::uint32_t rate,
                          std::size_t chunk) -> Result<capture::ResamplingRingReader, dsp::ResamplerError> {
      // `stream` is taken by value, so returning the error destroys it and releases the worker.
      // That lets the failure test check is_dropped() at once, without waiting.
      if (fail == Fail::reader) return unexpected(dsp::ResamplerError{"broken"});
      return capture::new_resampling_reader(std::move(stream), rate, chunk);
    };
    o.startup_pending = [] { return false; };
    return o;
  }
};

// Sets only the runtime and the operations; the null clock and log fall back to their defaults.
CaptureServices services_with(capture::MicSourceOps ops) {
  CaptureServices s;
  s.runtime = &runtime();
  s.mic_ops = std::move(ops);
  return s;
}

TEST(CaptureInterfaceMicOnly, FailuresAreReportedAtOnce) {
  struct Case {
    FakeMic::Fail fail;
    CaptureError expected;
  };
  // The NoInputDevice given by open is expected as MicOpenFailed, the worker's error must come
  // through with its message intact, and the reader's "broken" becomes MicStreamSetupFailed.
  for (const Case& c :
       {Case{FakeMic::Fail::open, CaptureError(CaptureErrorKind::MicOpenFailed)},
        Case{FakeMic::Fail::worker,
             CaptureError(CaptureErrorKind::MicInitFailed, "timed out while starting the microphone stream")},
        Case{FakeMic::Fail::reader, CaptureError(CaptureErrorKind::MicStreamSetupFailed)}}) {
    SCOPED_TRACE(c.expected.text());
    FakeMic mic;
    mic.fail = c.fail;
    auto handle = start_mic_capture(services_with(mic.ops()), std::nullopt, 24000, 480);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), c.expected);
    if (c.fail == FakeMic::Fail::reader) {
      EXPECT_TRUE(mic.ring.is_dropped()) << "the worker is released";
    }
  }
}

TEST(CaptureInterfaceMicOnly, FramesFlowWithoutSwitchesAndDroppingReleasesTheMicrophone) {
  FakeMic mic;
  auto handle = start_mic_capture(services_with(mic.ops()), std::string("Desk Mic"), 24000, 480);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_FALSE(handle->set_mic_device);
  EXPECT_FALSE(handle->set_echo_cancellation);
  // 960 samples at a chunk size of 480 give exactly the two frames read below.
  mic.ring.push(960, 0.5f);
  for (int i = 0; i < 2; ++i) {
    auto e = handle->frames.next_for(kWait);
    ASSERT_TRUE(e);
    auto& f = std::get<FrameEvent>(*e);
    EXPECT_EQ(f.mic->size(), 480u);
    EXPECT_EQ(*f.speaker, std::vector<float>(480, 0.0f));
    EXPECT_FALSE(f.mic_echo_cancelled);
  }
  // Still held after both frames were read, so the release seen below is the work of close().
  EXPECT_FALSE(mic.ring.is_dropped());
  handle->frames.close();
  EXPECT_TRUE(mic.ring.wait_dropped(kWait)) << "dropping the stream stops the microphone";
}

TEST(CaptureInterfaceMicOnly, TheUnpluggedMicrophoneGivesItsLastFrameAStopAndTheEnd) {
  FakeMic mic;
  auto handle = start_mic_capture(services_with(mic.ops()), std::nullopt, 24000, 480);
  ASSERT_TRUE(handle);
  // 600 samples split into a full chunk of 480 and a last one of 120. The text shows amplitudes in
  // hundredths, so 0.5 reads as m50.
  mic.ring.push(600, 0.5f);
  mic.ring.end();
  EXPECT_EQ(next_text(handle->frames), "Frame m50 s0");
  auto last = handle->frames.next_for(kWait);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<FrameEvent>(*last).mic->size(), 120u);
  auto stop = handle->frames.next_for(kWait);
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<capture::CaptureStoppedEvent>(*stop).error.text(), "mic_stream_ended");
  EXPECT_EQ(next_text(handle->frames), "(ended)");
}

// ---- start_capture over scripted sources

// Sources handed out by a factory, one per call; `fail` makes calls fail.
class SourcePool : public std::enable_shared_from_this<SourcePool> {
 public:
  // The factory holds a shared reference to its pool, so a start-up thread that runs late still
  // finds it alive. shared_from_this requires the pool itself to be owned by a shared_ptr.
  capture::SourceFactory factory() {
    return capture::make_source_factory(
        [this, self = shared_from_this()](std::optional<std::string> preferred, const std::vector<std::string>&) -> capture::SourceStartResult {
          std::lock_guard lock(mutex_);
          // Recorded before the failure check, so wait_calls counts failed starts too. The
          // notification is sent under the lock, and a waiter can go on only after the lock is
          // released, by which time a successful call has also added its source.
          preferences_.push_back(preferred);
          cv_.notify_all();
          if (fail_) return unexpected(CaptureError(CaptureErrorKind::NoInputDevice));
          auto source = std::make_shared<RingSource>();
          sources_.push_back(source);
          return source->make(preferred.value_or("Test Microphone"));
        });
  }
  // Affects calls made from now on; set it before the capture starts if the first start is to
  // fail.
  void fail_all() { fail_ = true; }
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return preferences_.size() >= n; });
  }
  // Indexes successful starts only, whereas preference() indexes every call. The two numberings
  // agree as long as no call has failed; an index out of range throws.
  std::shared_ptr<RingSource> source(std::size_t i) {
    std::lock_guard lock(mutex_);
    return sources_.at(i);
  }
  std::size_t num_sources() {
    std::lock_guard lock(mutex_);
    return sources_.size();
  }
  std::optional<std::string> preference(std::size_t i) {
    std::lock_guard lock(mutex_);
    return preferences_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> fail_{false};
  std::vector<std::shared_ptr<RingSource>> sources_;
  std::vector<std::optional<std::string>> preferences_;
};

// Full capture over two source pools. Declare it before the CaptureHandle in a test: locals are
// destroyed in reverse order, so the handle then drops its stream first and settle() finds the
// task ending. The other way round, settle() would wait for a capture that is still running.
struct FullCapture {
  FullCapture() {
    services.runtime = &runtime();
    // No test advances this clock, so time measured on it stands still and delays do not run out
    // by themselves.
    services.clock = clock.get();
    services.mic_source = [pool = mics_](std::size_t, std::uint32_t) { return pool->factory(); };
    services.speaker_source = [pool = speakers_](std::size_t, std::uint32_t) { return pool->factory(); };
    services.canceller = [builds = builds]() { return count_build(builds); };
  }
  // A capture's task and start-up threads end shortly after its stream is
  // dropped; the next test starts only then, so that nothing of this one
  // reaches it (a start-up still in flight would hold the process-wide
  // start-up flag of its kind).
  ~FullCapture() { settle(); }
  // Waits until no task is left on the shared runtime and no source start-up is in flight, for at
  // most kWait, then reports a task that is still running as a test failure.
  void settle() {
    omvi::testing::eventually(
        [&] {
          return runtime().num_tasks() == 0 && !capture::source_startup_in_progress(CaptureSource::Mic) &&
                 !capture::source_startup_in_progress(CaptureSource::Speaker);
        },
        kWait);
    EXPECT_EQ(runtime().num_tasks(), 0u);
  }
  // Takes the counter by value so that the coroutine frame owns it for as long as it runs. The
  // empty result means no canceller exists; the tests observe only how often one was asked for.
  static boost::asio::awaitable<std::optional<aec::EchoCanceller>> count_build(std::shared_ptr<std::atomic<int>> n) {
    n->fetch_add(1);
    co_return std::nullopt;
  }
  CaptureHandle start(bool echo = true, std::optional<std::string> mic = std::nullopt) {
    auto h = start_capture(services, capture::CaptureConfig{mic, 480, 24000, echo});
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  // Starts both sources in turn and pairs one chunk of each.
  void both_started(CaptureHandle& h) {
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(mics.wait_calls(1));
    ASSERT_TRUE(speakers.wait_calls(1));
    mics.source(0)->push(480, 0.01f);
    EXPECT_EQ(next_text(h.frames), "Started Mic");
    EXPECT_EQ(next_text(h.frames), "Frame m1 s0") << "the reference is not live yet";
    // The speaker chunk yields no frame of its own here: it is held until the next microphone
    // chunk arrives, and the two come out together as m3 s2.
    speakers.source(0)->push(480, 0.02f);
    EXPECT_EQ(next_text(h.frames), "Started Speaker");
    mics.source(0)->push(480, 0.03f);
    EXPECT_EQ(next_text(h.frames), "Frame m3 s2");
  }

  // Shared with the factories, which a late start-up thread may still call.
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<SourcePool> mics_ = std::make_shared<SourcePool>();
  std::shared_ptr<SourcePool> speakers_ = std::make_shared<SourcePool>();
  // Initialised from mics_, so it must stay declared after it; the same goes for `speakers`.
  SourcePool& mics = *mics_;
  SourcePool& speakers = *speakers_;
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  CaptureServices services;
};

// try_next takes what is queued, in order, and tells "nothing yet" from the
// end of the stream, without waiting.
TEST(CaptureInterfaceFrames, TryNextTakesOnlyWhatIsQueued) {
  auto channel = core::make_unbounded_channel<CaptureEvent>();
  CaptureFrames frames(std::move(channel.second), std::stop_source{}, core::TaskHandle{});
  EXPECT_EQ(frames.try_next().error(), FramesEnd::empty);
  ASSERT_TRUE(channel.first.try_send(FrameEvent{std::make_shared<const std::vector<float>>(480, 0.5f),
                                                std::make_shared<const std::vector<float>>(480, 0.f), std::nullopt}));
  ASSERT_TRUE(channel.first.try_send(capture::SourceStartedEvent{CaptureSource::Speaker, std::nullopt}));
  auto first = frames.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*std::get<FrameEvent>(*first).mic)[0], 0.5f);
  auto second = frames.try_next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<capture::SourceStartedEvent>(*second));
  EXPECT_EQ(frames.try_next().error(), FramesEnd::empty);
  // Dropping the only sender closes the channel. With the queue already empty, the answer changes
  // from empty to ended.
  channel.first.reset();
  EXPECT_EQ(frames.try_next().error(), FramesEnd::ended) << "every event was read and the capture has ended";
  EXPECT_EQ(CaptureFrames().try_next().error(), FramesEnd::ended) << "a stream without a capture";
}

TEST(CaptureInterfaceFull, StartsWithoutOpeningAndPairsBothSources) {
  FullCapture c;
  auto h = c.start(true, std::string("Desk Mic"));
  ASSERT_TRUE(h.set_mic_device);
  ASSERT_TRUE(h.set_echo_cancellation);
  c.both_started(h);
  EXPECT_EQ(c.mics.preference(0), std::optional<std::string>("Desk Mic"));
  // Two sources have reported a start by now, yet the canceller was asked for just once.
  EXPECT_EQ(c.builds->load(), 1);
}

TEST(CaptureInterfaceFull, WithoutAMicrophoneTheHandleStillComesAndReportsSourceFailed) {
  FullCapture c;
  // Has to come before start(), or the first microphone start could still succeed.
  c.mics.fail_all();
  auto h = c.start();
  ASSERT_TRUE(c.speakers.wait_calls(1));
  c.speakers.source(0)->push(480, 0.02f);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(next_text(h.frames));
  // The two supervisors report independently, so the order of these events is not fixed; sorting
  // makes the comparison stable. The speaker's chunk is still delivered, with silence for the
  // microphone, as m0 s2.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Failed Mic", "Frame m0 s2", "Started Speaker"}));
}

// Closes the stream while the sources may not have started, be starting or already be running. The
// switches stay alive in `h`, so the capture has to end through its cancellation, not through the
// loss of its control senders.
TEST(CaptureInterfaceFull, DroppingFramesAtOnceEndsTheTaskAndReleasesEverySource) {
  for (bool switch_echo_first : {false, true}) {
    SCOPED_TRACE(switch_echo_first ? "after set_echo_cancellation(true)" : "right after the start");
    FullCapture c;
    auto h = c.start(false);
    if (switch_echo_first) (*h.set_echo_cancellation)(true);
    auto task_probe = std::move(h.frames);
    task_probe.close();  // frames dropped
    EXPECT_EQ(task_probe.next_for(0ms).error(), FramesEnd::ended) << "no event reaches the consumer";
    // Once the task and its start-ups are over, whatever they started is released.
    c.settle();
    // After settle() no start-up can add a source, so the count is final and is_dropped() needs no
    // wait. The count may also be zero, and then there is nothing to release.
    for (std::size_t i = 0; i < c.mics.num_sources(); ++i) EXPECT_TRUE(c.mics.source(i)->is_dropped());
    for (std::size_t i = 0; i < c.speakers.num_sources(); ++i) EXPECT_TRUE(c.speakers.source(i)->is_dropped());
  }
}

TEST(CaptureInterfaceFull, EchoSwitchStoresTheFlagBeforeRestartingTheReference) {
  FullCapture c;
  auto h = c.start(false);
  c.both_started(h);
  EXPECT_EQ(c.builds->load(), 0);
  (*h.set_echo_cancellation)(true);
  EXPECT_EQ(next_text(h.frames), "Failed Speaker");
  // The flag must already be visible when the restart's first event is handled; were the restart
  // sent before the flag was stored, the count could still be 0 here.
  EXPECT_EQ(c.builds->load(), 1) << "the flag was read with the restart's first event";
  ASSERT_TRUE(c.speakers.wait_calls(2));
  c.speakers.source(1)->push(480, 0.05f);
  EXPECT_EQ(next_text(h.frames), "Started Speaker");
  // Pushed to the original microphone source, which shows that switching echo cancellation
  // restarted the speaker alone.
  c.mics.source(0)->push(480, 0.06f);
  EXPECT_EQ(next_text(h.frames), "Frame m6 s5");
  EXPECT_TRUE(c.speakers.source(0)->wait_dropped(kWait));
}

TEST(CaptureInterfaceFull, MicDeviceSwitchRestartsTheMicrophoneWithTheNewChoice) {
  FullCapture c;
  auto h = c.start();
  c.both_started(h);
  (*h.set_mic_device)(std::string("USB Mic"), false);
  // The choice changes from the system default to a named device, so the restart happens without
  // force. The old source is reported as failed before the new one starts.
  EXPECT_EQ(next_text(h.frames), "Failed Mic");
  ASSERT_TRUE(c.mics.wait_calls(2));
  EXPECT_EQ(c.mics.preference(1), std::optional<std::string>("USB Mic"));
  c.mics.source(1)->push(480, 0.04f);
  EXPECT_EQ(next_text(h.frames), "Started Mic");
  EXPECT_EQ(c.speakers.num_sources(), 1u) << "a delivering reference is left alone";
}

TEST(CaptureInterfaceFull, SwitchesWorkFromManyThreadsAndAfterTheEnd) {
  FullCapture c;
  auto h = c.start();
  c.both_started(h);
  std::vector<std::thread> threads;
  // Four threads make 50 calls to each switch, with neighbouring threads asking for opposite echo
  // settings. Nobody reads events until the join, so a switch that waited for the consumer could
  // hang here.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (*h.set_echo_cancellation)((i + t) % 2 == 0);
        (*h.set_mic_device)(std::nullopt, false);  // the same choice: no restart
      }
    });
  for (auto& t : threads) t.join();
  h.frames.close();
  // After the end the switches do nothing, and dropping them is harmless.
  (*h.set_echo_cancellation)(true);
  (*h.set_mic_device)(std::string("x"), true);
  h.set_mic_device.reset();
  h.set_echo_cancellation.reset();
}

// The stream stays open and only the switches go. Both must be dropped, because each holds a
// sender to the speaker's supervisor; the microphone's is held by the MicDeviceSwitch alone.
TEST(CaptureInterfaceFull, DroppingBothSwitchesEndsTheCaptureAndTheStream) {
  FullCapture c;
  auto h = c.start();
  c.both_started(h);
  h.set_mic_device.reset();
  h.set_echo_cancellation.reset();
  // Both supervisors end with their control channels; the loop then ends
  // with the internal channel and the stream ends after what is queued.
  for (;;) {
    // How many events are still queued is not fixed, so everything is read up to the end. A
    // time-out also leaves the loop, but fails the expectation.
    auto e = h.frames.next_for(kWait);
    if (!e) {
      EXPECT_EQ(e.error(), FramesEnd::ended);
      break;
    }
  }
  EXPECT_TRUE(c.mics.source(0)->wait_dropped(kWait));
  EXPECT_TRUE(c.speakers.source(0)->wait_dropped(kWait));
}

}  // namespace
}  // namespace omvi::audio::pipeline
