// The source supervisor on a manual clock: a scripted factory hands out
// sources whose chunks the test pushes through a real ring and resampling
// reader, and the test moves time only once the supervisor waits for it.
#include "audio/capture/source_supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture/ring_source_test_support.h"
#include "core/runtime.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/eventually.h"

namespace omvi::audio::capture {
namespace {

using namespace std::chrono_literals;
using core::Clock;

constexpr auto kWait = 20s;  // real-time bound of every wait on the code under test

// A source whose ring the test fills.
struct FakeSource : testing::RingSource {
  bool wait_dropped() { return RingSource::wait_dropped(kWait); }
};

// A factory that follows a script, one step per call; an exhausted script
// fails with NoInputDevice.
class ScriptedFactory {
 public:
  enum class Kind { fail, source, blocked_source, throws };
  struct Step {
    Kind kind = Kind::fail;
    std::optional<std::string> device;
    CaptureError error{CaptureErrorKind::NoInputDevice};
  };
  struct Call {
    std::optional<std::string> preferred;
    std::vector<std::string> excluded;
  };

  static Step fail(CaptureError e = CaptureError(CaptureErrorKind::NoInputDevice)) { return {Kind::fail, {}, e}; }
  static Step source(std::optional<std::string> device) { return {Kind::source, std::move(device), {}}; }
  static Step blocked(std::optional<std::string> device) { return {Kind::blocked_source, std::move(device), {}}; }
  static Step throws() { return {Kind::throws, {}, {}}; }

  explicit ScriptedFactory(std::vector<Step> script) : s_(std::make_shared<State>()) {
    s_->script.assign(script.begin(), script.end());
  }

  SourceFactory factory() const {
    return make_source_factory([s = s_](std::optional<std::string> preferred, const std::vector<std::string>& excluded) {
      std::unique_lock lock(s->mutex);
      s->calls.push_back(Call{preferred, excluded});
      Step step;
      if (!s->script.empty()) {
        step = s->script.front();
        s->script.pop_front();
      }
      auto source = std::make_shared<FakeSource>();
      s->sources.push_back(source);
      s->cv.notify_all();
      if (step.kind == Kind::blocked_source) {
        s->cv.wait_for(lock, kWait, [&] { return s->released; });
        s->released = false;
      }
      lock.unlock();
      switch (step.kind) {
        case Kind::fail: return SourceStartResult(unexpected(step.error));
        case Kind::throws: throw std::runtime_error("factory broke");
        default: return SourceStartResult(source->make(step.device));
      }
    });
  }

  // Waits until the factory has been called `n` times.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(s_->mutex);
    return s_->cv.wait_for(lock, kWait, [&] { return s_->calls.size() >= n; });
  }
  std::size_t num_calls() const {
    std::lock_guard lock(s_->mutex);
    return s_->calls.size();
  }
  Call call(std::size_t i) const {
    std::lock_guard lock(s_->mutex);
    return s_->calls.at(i);
  }
  std::shared_ptr<FakeSource> source(std::size_t i) const {
    std::lock_guard lock(s_->mutex);
    return s_->sources.at(i);
  }
  // Lets a blocked call return.
  void release() {
    std::lock_guard lock(s_->mutex);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Step> script;
    std::vector<Call> calls;
    std::vector<std::shared_ptr<FakeSource>> sources;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

// Records the supervisor's waits.
class StepLog {
 public:
  void record(const SupervisorStep& step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
    cv_.notify_all();
  }
  // Waits until the latest wait is `phase` until `until` (when given) and at
  // least `after` waits were recorded before it.
  bool wait_for(SupervisorPhase phase, std::optional<Clock::time_point> until = std::nullopt, std::size_t after = 0) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      if (steps_.size() <= after) return false;
      const auto& last = steps_.back();
      return last.phase == phase && (!until || last.until == until);
    });
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return steps_.size();
  }
  SupervisorStep last() const {
    std::lock_guard lock(mutex_);
    return steps_.back();
  }
  // Room for `n` more waits, so that recording them allocates nothing.
  void reserve(std::size_t n) {
    std::lock_guard lock(mutex_);
    steps_.reserve(steps_.size() + n);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SupervisorStep> steps_;
};

std::string failed_text(const SourceEvent& e) {
  auto* f = std::get_if<SourceFailedEvent>(&e);
  return f ? f->error.text() : std::string("not a Failed event");
}

// One supervisor on a runtime, with its channels and clock.
class Harness {
 public:
  explicit Harness(std::vector<ScriptedFactory::Step> script, CaptureSource source = CaptureSource::Mic,
                   std::optional<std::string> preferred = std::nullopt, bool with_arrivals = false)
      : factory(std::move(script)) {
    auto [ctx, crx] = core::make_unbounded_channel<SourceControl>();
    auto [etx, erx] = make_source_event_channel();
    control = std::move(ctx);
    events = std::move(erx);
    SupervisorOptions options;
    options.clock = &clock;
    options.on_step = [this](const SupervisorStep& s) { steps.record(s); };
    if (with_arrivals) {
      auto [atx, arx] = core::make_bounded_channel<DeviceAdded>(1);
      arrivals = std::move(atx);
      options.device_added = std::move(arx);
    }
    task = runtime.spawn("supervisor", supervise_source(source, std::move(preferred), factory.factory(),
                                                        std::move(crx), std::move(etx), cancel.get_token(),
                                                        std::move(options)));
  }
  ~Harness() {
    cancel.request_stop();
    factory.release();
    EXPECT_TRUE(task.join_for(kWait).has_value()) << "the supervisor did not end on cancellation";
    runtime.shutdown(5s);
  }

  Clock::time_point t(Clock::duration d) const { return start + d; }
  // Moves the clock to start + d.
  void at(Clock::duration d) { clock.set(start + d); }

  SourceEvent next_event() {
    auto e = events.recv_for(kWait);
    if (!e) throw std::runtime_error("no event from the supervisor");
    return std::move(*e);
  }
  bool no_event_pending() { return events.size() == 0; }
  // Feeds one chunk into source `i` and expects it back as Chunk (after
  // Started when it is the run's first).
  void deliver(std::size_t i, bool first = false) {
    factory.source(i)->push();
    if (first) {
      auto started = next_event();
      ASSERT_TRUE(std::holds_alternative<SourceStartedEvent>(started)) << failed_text(started);
    }
    auto chunk = next_event();
    ASSERT_TRUE(std::holds_alternative<SourceChunkEvent>(chunk)) << failed_text(chunk);
    ASSERT_EQ(std::get<SourceChunkEvent>(chunk).samples.size(), 480u);
  }
  bool finished() { return task.join_for(kWait).has_value(); }

  core::ManualClock clock;
  const Clock::time_point start = clock.now();
  ScriptedFactory factory;
  StepLog steps;
  core::Sender<SourceControl> control;
  core::Receiver<SourceEvent> events;
  core::Sender<DeviceAdded> arrivals;
  std::stop_source cancel;
  core::Runtime runtime{core::null_log_sink(), core::RuntimeConfig{1, 1, "sup"}};
  core::TaskHandle task;
};

using F = ScriptedFactory;

// Four failures in a row from the start: failed at 0, 1, 3 and 7 s, parked
// until 37 s. The clock moves only once the supervisor waits.
void park(Harness& h) {
  struct Wait {
    Clock::duration until;
    SupervisorPhase phase;
  };
  const Wait plan[] = {{1s, SupervisorPhase::backing_off},
                       {3s, SupervisorPhase::backing_off},
                       {7s, SupervisorPhase::backing_off},
                       {37s, SupervisorPhase::parked}};
  for (const Wait& w : plan) {
    const SourceEvent failed = h.next_event();
    ASSERT_TRUE(std::holds_alternative<SourceFailedEvent>(failed));
    ASSERT_TRUE(h.steps.wait_for(w.phase, h.t(w.until)));
    if (w.phase == SupervisorPhase::backing_off) h.at(w.until);
  }
}

TEST(SourceSupervisorTiming, FirstChunkAfterFourPointNineSecondsIsNotAStallAndAStallExcludesTheMicrophone) {
  Harness h({F::source("Desk Mic"), F::source("Other Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(5s)));
  h.at(4900ms);
  h.factory.source(0)->push();
  auto started = h.next_event();
  ASSERT_TRUE(std::holds_alternative<SourceStartedEvent>(started)) << failed_text(started);
  EXPECT_EQ(std::get<SourceStartedEvent>(started).source, CaptureSource::Mic);
  EXPECT_EQ(std::get<SourceStartedEvent>(started).device, std::optional<std::string>("Desk Mic"));
  auto chunk = h.next_event();
  ASSERT_TRUE(std::holds_alternative<SourceChunkEvent>(chunk));
  EXPECT_EQ(std::get<SourceChunkEvent>(chunk).samples, std::vector<float>(480, 0.25f));

  // The stall deadline runs from the last chunk.
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(9900ms)));
  h.at(9899ms);
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(9900ms)));
  EXPECT_TRUE(h.no_event_pending());
  h.at(9900ms);
  EXPECT_EQ(failed_text(h.next_event()),
            "microphone capture initialization failed: audio stream stopped delivering frames");
  EXPECT_TRUE(h.factory.source(0)->wait_dropped());
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(10900ms)));
  h.at(10900ms);
  ASSERT_TRUE(h.factory.wait_calls(2));
  EXPECT_EQ(h.factory.call(1).excluded, std::vector<std::string>{"Desk Mic"});
}

TEST(SourceSupervisorTiming, ASourceThatNeverDeliversStallsFiveSecondsAfterItCameUpWithoutStarted) {
  Harness h({F::source("Desk Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(5s)));
  h.at(5s);
  const SourceEvent first = h.next_event();
  EXPECT_EQ(failed_text(first), "microphone capture initialization failed: audio stream stopped delivering frames");
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(6s)));
}

TEST(SourceSupervisorTiming, StartUpOfSevenSecondsFailsOnceAtFiveDropsTheLateSourceThenBacksOffOneSecond) {
  Harness h({F::blocked("Slow Mic"), F::source("Slow Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::starting, h.t(5s)));
  ASSERT_TRUE(h.factory.wait_calls(1));
  h.at(5s);
  EXPECT_EQ(failed_text(h.next_event()), "microphone capture initialization failed: audio startup timed out");
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::waiting_late_start));
  h.at(7s);
  h.factory.release();
  EXPECT_TRUE(h.factory.source(0)->wait_dropped()) << "the late source lives on";
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(8s)));
  EXPECT_TRUE(h.no_event_pending()) << "the late start-up was reported twice";
  EXPECT_EQ(h.factory.num_calls(), 1u);
  h.at(8s);
  ASSERT_TRUE(h.factory.wait_calls(2));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(13s)));
}

TEST(SourceSupervisorTiming, FailuresAtZeroOneThreeAndSevenSecondsParkUntilTheThirtySecondRetry) {
  Harness h({F::fail(), F::fail(), F::fail(), F::fail(), F::source("Desk Mic")});
  struct Expect {
    Clock::duration failed_at;
    SupervisorPhase then;
    Clock::duration until;
  };
  const Expect table[] = {
      {0s, SupervisorPhase::backing_off, 1s},
      {1s, SupervisorPhase::backing_off, 3s},
      {3s, SupervisorPhase::backing_off, 7s},
      {7s, SupervisorPhase::parked, 37s},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(i);
    h.at(table[i].failed_at);
    ASSERT_TRUE(h.factory.wait_calls(i + 1));
    EXPECT_EQ(failed_text(h.next_event()), "no input device found");
    ASSERT_TRUE(h.steps.wait_for(table[i].then, h.t(table[i].until)));
  }
  h.at(36999ms);
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::parked, h.t(37s)));
  EXPECT_EQ(h.factory.num_calls(), 4u);
  h.at(37s);
  ASSERT_TRUE(h.factory.wait_calls(5));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(42s)));
}

TEST(SourceSupervisorTiming, ARunOfThirtySecondsResetsTheBackOffAndOneOfTwentyNineDoesNot) {
  struct Case {
    Clock::duration run;
    Clock::duration next_delay;
  };
  for (const Case c : {Case{29s, 2s}, Case{30s, 1s}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.run).count());
    Harness h({F::fail(), F::source("Desk Mic"), F::source("Desk Mic")});
    EXPECT_EQ(failed_text(h.next_event()), "no input device found");
    ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(1s)));
    h.at(1s);
    ASSERT_TRUE(h.factory.wait_calls(2));
    ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(6s)));
    h.deliver(1, true);
    Clock::duration now = 1s;
    while (now < 1s + c.run) {
      now = std::min<Clock::duration>(now + 4s, 1s + c.run);
      h.at(now);
      h.deliver(1);
    }
    h.factory.source(1)->end();
    EXPECT_EQ(failed_text(h.next_event()), "microphone capture initialization failed: audio stream ended");
    ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(now + c.next_delay)));
  }
}

TEST(SourceSupervisorTiming, AStreamErrorFailsWithTheResamplerText) {
  Harness h({F::source("Desk Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(5s)));
  h.deliver(0, true);
  h.factory.source(0)->break_rate();
  const std::string text = failed_text(h.next_event());
  EXPECT_EQ(text.rfind("microphone capture initialization failed: ", 0), 0u) << text;
  EXPECT_NE(text, "microphone capture initialization failed: ");
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(1s)));
  h.at(1s);
  ASSERT_TRUE(h.factory.wait_calls(2));
  EXPECT_EQ(h.factory.call(1).excluded, std::vector<std::string>{"Desk Mic"});
}

TEST(SourceSupervisorTiming, AThrowingFactoryFailsWithChannelClosedClearsTheFlagAndBacksOff) {
  Harness h({F::throws(), F::source("Desk Mic")});
  EXPECT_EQ(failed_text(h.next_event()), "microphone capture initialization failed: channel closed");
  EXPECT_FALSE(source_startup_in_progress(CaptureSource::Mic));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(1s)));
  h.at(1s);
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(6s)));
}

// ---- allocations

// Each chunk meets a supervisor that waits for it: waking, taking the chunk,
// handing it on and the next wait allocate nothing once the runtime's recycled
// memory is in place, apart from the chunk's own samples, which the reader
// hands out as a new vector. (The test thread stands in for the device and
// the processing loop: its pushes and receives are left out of the count.)
TEST(SourceSupervisorAllocations, ChunksThatMeetAWaitingSupervisorAllocateOnlyTheirSamples) {
  Harness h({F::source("Desk Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(5s)));
  omvi::testing::UncountedThread test_thread;
  // A chunk is pushed once the one before has come out: the supervisor, on a
  // clock that stands, is then waiting (or, under heavy load, just about to
  // wait) for it.
  ASSERT_NO_FATAL_FAILURE(h.deliver(0, true));
  constexpr int kWarmUp = 50;
  constexpr int kChunks = 200;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(h.deliver(0));
  h.steps.reserve(4 * kChunks);

  omvi::testing::start_counting_allocations();
  for (int i = 0; i < kChunks; ++i) {
    h.deliver(0);
    if (HasFatalFailure()) break;
  }
  const std::size_t allocations = omvi::testing::stop_counting_allocations();
  ASSERT_FALSE(HasFatalFailure());
  // One sample vector per chunk, and no more but for a few one-off
  // allocations: on a loaded machine an odd interleaving (a chunk that comes
  // before the supervisor waits, say) may take a path the warm-up has not
  // taken yet, whose runtime memory is recycled from then on. An allocation
  // of the supervisor's own per chunk would add kChunks.
  EXPECT_LE(allocations, static_cast<std::size_t>(kChunks + kChunks / 20))
      << "over " << kChunks << " chunks: " << static_cast<double>(allocations) / kChunks << " per chunk";
}

// ---- device arrivals

enum class ArrivalWhile { backing_off, running, starting, parked };

struct ArrivalCase {
  const char* name;
  ArrivalWhile when;
  // The back-off after the early attempt fails: the back-off goes on counting
  // (arrivals while backing off, running or starting), or starts afresh
  // (parked).
  Clock::duration next_delay;
};

class SourceSupervisorArrival : public ::testing::TestWithParam<ArrivalCase> {};

// An arrival after the last start attempt began ends the following wait at
// once, without the clock moving; the early attempt fails again and the
// back-off continues as the case says.
TEST_P(SourceSupervisorArrival, StartsAtOnceAndKeepsCounting) {
  const ArrivalCase c = GetParam();
  std::vector<F::Step> script;
  switch (c.when) {
    case ArrivalWhile::backing_off: script = {F::fail()}; break;
    case ArrivalWhile::running: script = {F::source("Desk Mic")}; break;
    case ArrivalWhile::starting: script = {F::fail(), F::blocked("Desk Mic")}; break;
    case ArrivalWhile::parked: script = {F::fail(), F::fail(), F::fail(), F::fail()}; break;
  }
  script.push_back(F::fail());  // the early attempt
  Harness h(script, CaptureSource::Mic, std::nullopt, true);
  Clock::duration now = 0s;
  std::size_t calls_before = 1;
  switch (c.when) {
    case ArrivalWhile::backing_off:
      EXPECT_EQ(failed_text(h.next_event()), "no input device found");
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(1s)));
      now = 500ms;
      h.at(now);
      ASSERT_TRUE(h.arrivals.try_send(DeviceAdded{}));
      break;
    case ArrivalWhile::running:
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running));
      h.deliver(0, true);
      ASSERT_TRUE(h.arrivals.try_send(DeviceAdded{}));
      now = 2s;
      h.at(now);
      h.factory.source(0)->end();
      EXPECT_EQ(failed_text(h.next_event()), "microphone capture initialization failed: audio stream ended");
      break;
    case ArrivalWhile::starting: {
      // The first failure, then a second attempt whose start-up hangs until
      // the device has come and then fails on its stall.
      EXPECT_EQ(failed_text(h.next_event()), "no input device found");
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(1s)));
      now = 1s;
      h.at(now);
      ASSERT_TRUE(h.factory.wait_calls(2));
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::starting));
      ASSERT_TRUE(h.arrivals.try_send(DeviceAdded{}));
      h.factory.release();
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(6s)));
      now = 6s;
      h.at(now);
      EXPECT_EQ(failed_text(h.next_event()),
                "microphone capture initialization failed: audio stream stopped delivering frames");
      calls_before = 2;
      break;
    }
    case ArrivalWhile::parked:
      park(h);
      now = 10s;
      h.at(now);
      ASSERT_TRUE(h.arrivals.try_send(DeviceAdded{}));
      calls_before = 4;
      break;
  }
  // The early attempt, at the same instant.
  ASSERT_TRUE(h.factory.wait_calls(calls_before + 1));
  EXPECT_EQ(failed_text(h.next_event()), "no input device found");
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off, h.t(now + c.next_delay)));
  // One arrival, one early attempt: this wait runs its full length.
  EXPECT_EQ(h.factory.num_calls(), calls_before + 1);
  if (c.when == ArrivalWhile::parked) {
    EXPECT_TRUE(h.factory.call(calls_before).excluded.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SourceSupervisorArrival,
    ::testing::Values(ArrivalCase{"WhileBackingOff", ArrivalWhile::backing_off, 2s},
                      // The failed run counts once: the next delay is the second.
                      ArrivalCase{"WhileRunning", ArrivalWhile::running, 2s},
                      ArrivalCase{"WhileStarting", ArrivalWhile::starting, 4s},
                      ArrivalCase{"WhileParked", ArrivalWhile::parked, 1s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceSupervisorArrivals, AParkedSupervisorWithoutArrivalsWaitsForTheParkedRetry) {
  Harness h({F::fail(), F::fail(), F::fail(), F::fail(), F::source("New Mic")}, CaptureSource::Mic, std::nullopt,
            true);
  park(h);
  // The watch is gone (its sender dropped): the parked wait goes on to its timer.
  h.arrivals.reset();
  h.at(36999ms);
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::parked, h.t(37s)));
  EXPECT_EQ(h.factory.num_calls(), 4u);
  h.at(37s);
  ASSERT_TRUE(h.factory.wait_calls(5));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(42s)));
}

// ---- control messages

enum class State { not_delivered, delivering, backing_off, parked };

struct ControlCase {
  const char* name;
  CaptureSource source;
  State state;
  std::optional<std::string> device;  // "Desk Mic" is the current preference
  bool force;
  bool restarts;
};

class SourceSupervisorControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(SourceSupervisorControl, RestartsOrIgnores) {
  const ControlCase c = GetParam();
  const bool mic = c.source == CaptureSource::Mic;
  std::vector<F::Step> script;
  const std::optional<std::string> name = mic ? std::optional<std::string>("Desk Mic") : std::nullopt;
  if (c.state == State::backing_off) script = {F::fail()};
  if (c.state == State::parked) script = {F::fail(), F::fail(), F::fail(), F::fail()};
  if (c.state == State::not_delivered || c.state == State::delivering) script.push_back(F::source(name));
  script.push_back(F::source(name));
  Harness h(script, c.source, mic ? std::optional<std::string>("Desk Mic") : std::nullopt);
  const std::size_t calls_before = c.state == State::parked ? 4 : 1;

  switch (c.state) {
    case State::not_delivered: ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running)); break;
    case State::delivering:
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running));
      h.deliver(0, true);
      break;
    case State::backing_off:
      (void)h.next_event();
      ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off));
      break;
    case State::parked:
      park(h);
      break;
  }
  const bool was_running = c.state == State::not_delivered || c.state == State::delivering;
  const std::size_t waits = h.steps.size();
  ASSERT_TRUE(h.control.try_send(SourceControl{c.device, c.force}));
  if (!c.restarts) {
    // Handled: the supervisor waits again, with the same stall deadline.
    const auto until = h.steps.last().until;
    ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, until, waits));
    EXPECT_TRUE(h.no_event_pending());
    EXPECT_EQ(h.factory.num_calls(), calls_before);
    return;
  }
  if (was_running) {
    const SourceEvent failed = h.next_event();
    EXPECT_EQ(failed_text(failed), (mic ? std::string("microphone capture initialization failed: retry requested")
                                        : std::string("system audio capture initialization failed: retry requested")));
    EXPECT_TRUE(h.factory.source(calls_before - 1)->wait_dropped());
  }
  // A new attempt at once, with the message's device as the preference.
  ASSERT_TRUE(h.factory.wait_calls(calls_before + 1));
  EXPECT_EQ(h.factory.call(calls_before).preferred, c.device);
  EXPECT_TRUE(h.factory.call(calls_before).excluded.empty());
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running));
  EXPECT_TRUE(h.no_event_pending()) << "an extra Failed event";
}

const std::optional<std::string> kSame = "Desk Mic";
const std::optional<std::string> kOther = "Headset";

INSTANTIATE_TEST_SUITE_P(
    Matrix, SourceSupervisorControl,
    ::testing::Values(
        ControlCase{"MicDeliveringSame", CaptureSource::Mic, State::delivering, kSame, false, false},
        ControlCase{"MicDeliveringSameForced", CaptureSource::Mic, State::delivering, kSame, true, true},
        ControlCase{"MicDeliveringOther", CaptureSource::Mic, State::delivering, kOther, false, true},
        ControlCase{"MicDeliveringDefault", CaptureSource::Mic, State::delivering, std::nullopt, false, true},
        ControlCase{"MicNotDeliveredSame", CaptureSource::Mic, State::not_delivered, kSame, false, true},
        ControlCase{"MicBackingOffSame", CaptureSource::Mic, State::backing_off, kSame, false, true},
        ControlCase{"MicParkedSame", CaptureSource::Mic, State::parked, kSame, false, true},
        ControlCase{"SpeakerDeliveringOther", CaptureSource::Speaker, State::delivering, kOther, false, false},
        ControlCase{"SpeakerDeliveringForced", CaptureSource::Speaker, State::delivering, std::nullopt, true, true},
        ControlCase{"SpeakerNotDeliveredOther", CaptureSource::Speaker, State::not_delivered, kOther, false, true},
        ControlCase{"SpeakerBackingOffForced", CaptureSource::Speaker, State::backing_off, std::nullopt, true, true},
        ControlCase{"SpeakerParkedForced", CaptureSource::Speaker, State::parked, std::nullopt, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A message that changes nothing and a chunk that come together are both
// handled, in either order: the chunk goes on and the source keeps running.
TEST(SourceSupervisorControlAndChunk, AnIgnoredMessageAndAChunkThatComeTogetherAreBothHandled) {
  Harness h({F::source("Desk Mic")}, CaptureSource::Mic, std::string("Desk Mic"));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running));
  ASSERT_NO_FATAL_FAILURE(h.deliver(0, true));
  ASSERT_TRUE(h.control.try_send(SourceControl{std::string("Desk Mic"), false}));
  ASSERT_NO_FATAL_FAILURE(h.deliver(0));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running, h.t(5s)));
  // The message has been taken: the channel holds nothing any more.
  EXPECT_TRUE(omvi::testing::eventually([&] { return h.control.size() == 0; }, kWait));
  ASSERT_NO_FATAL_FAILURE(h.deliver(0));
  EXPECT_TRUE(h.no_event_pending());
  EXPECT_EQ(h.factory.num_calls(), 1u);
  EXPECT_FALSE(h.factory.source(0)->is_dropped());
}

// ---- how a supervisor finishes

enum class ClosedWhile { running, backing_off, parked };

class SourceSupervisorEnd : public ::testing::TestWithParam<ClosedWhile> {};

TEST_P(SourceSupervisorEnd, FinishesWhenEveryControlSenderIsGone) {
  std::vector<F::Step> script;
  if (GetParam() == ClosedWhile::running) script = {F::source("Desk Mic")};
  if (GetParam() == ClosedWhile::backing_off) script = {F::fail()};
  if (GetParam() == ClosedWhile::parked) script = {F::fail(), F::fail(), F::fail(), F::fail()};
  Harness h(script);
  switch (GetParam()) {
    case ClosedWhile::running: ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running)); break;
    case ClosedWhile::backing_off: ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::backing_off)); break;
    case ClosedWhile::parked:
      park(h);
      break;
  }
  h.control.reset();
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.steps.wait_for(SupervisorPhase::finished));
  if (GetParam() == ClosedWhile::running) {
    EXPECT_TRUE(h.factory.source(0)->wait_dropped());
  }
}

INSTANTIATE_TEST_SUITE_P(States, SourceSupervisorEnd,
                         ::testing::Values(ClosedWhile::running, ClosedWhile::backing_off, ClosedWhile::parked));

TEST(SourceSupervisorEndings, AClosedControlChannelIsNoticedOnlyWhenTheStartUpEnds) {
  Harness h({F::blocked("Slow Mic")});
  ASSERT_TRUE(h.factory.wait_calls(1));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::starting));
  h.control.reset();
  // Still starting: nothing finishes until the start-up returns.
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::starting));
  EXPECT_FALSE(h.task.done());
  h.factory.release();
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.factory.source(0)->wait_dropped());
}

TEST(SourceSupervisorEndings, CancellationFinishesAndLeavesAHungStartUpBehind) {
  Harness h({F::blocked("Hung Mic")});
  ASSERT_TRUE(h.factory.wait_calls(1));
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::starting));
  EXPECT_TRUE(source_startup_in_progress(CaptureSource::Mic));
  h.cancel.request_stop();
  EXPECT_TRUE(h.finished());
  // The start-up thread still runs; its late source is dropped when it returns.
  EXPECT_TRUE(source_startup_in_progress(CaptureSource::Mic));
  h.factory.release();
  EXPECT_TRUE(h.factory.source(0)->wait_dropped());
}

TEST(SourceSupervisorEndings, ALostEventReceiverFinishesAtTheNextSend) {
  Harness h({F::source("Desk Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running));
  h.events.reset();
  h.factory.source(0)->push();
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.factory.source(0)->wait_dropped());
}

TEST(SourceSupervisorEndings, AFullEventChannelHoldsTheSupervisorWithoutLosingChunks) {
  Harness h({F::source("Desk Mic")});
  ASSERT_TRUE(h.steps.wait_for(SupervisorPhase::running));
  // Started plus 40 chunks: more than the channel holds.
  for (int i = 0; i < 40; ++i) h.factory.source(0)->push(480, static_cast<float>(i));
  ASSERT_TRUE(std::holds_alternative<SourceStartedEvent>(h.next_event()));
  for (int i = 0; i < 40; ++i) {
    const SourceEvent e = h.next_event();
    ASSERT_TRUE(std::holds_alternative<SourceChunkEvent>(e)) << i;
    EXPECT_EQ(std::get<SourceChunkEvent>(e).samples.front(), static_cast<float>(i));
  }
}

TEST(SourceSupervisorStartUp, TwoSupervisorsOfOneKindNeverStartAtOnce) {
  Harness first({F::blocked("Mic A")});
  ASSERT_TRUE(first.factory.wait_calls(1));
  Harness second({F::source("Mic B")});
  EXPECT_EQ(failed_text(second.next_event()),
            "microphone capture initialization failed: previous audio startup is still pending");
  EXPECT_EQ(second.factory.num_calls(), 0u);
  ASSERT_TRUE(second.steps.wait_for(SupervisorPhase::backing_off, second.t(1s)));
  // The other kind is not held up.
  Harness speaker({F::source(std::nullopt)}, CaptureSource::Speaker);
  ASSERT_TRUE(speaker.steps.wait_for(SupervisorPhase::running));
  first.factory.release();
  ASSERT_TRUE(first.steps.wait_for(SupervisorPhase::running));
  second.at(1s);
  ASSERT_TRUE(second.factory.wait_calls(1));
  ASSERT_TRUE(second.steps.wait_for(SupervisorPhase::running));
}

TEST(SourceSupervisorStartUp, StartUpThreadIsNamed) {
  std::string seen;
  std::mutex m;
  std::condition_variable cv;
  // The thread name is taken from inside a factory of its own.
  auto [ctx, crx] = core::make_unbounded_channel<SourceControl>();
  auto [etx, erx] = make_source_event_channel();
  core::ManualClock clock;
  core::Runtime rt(core::null_log_sink(), core::RuntimeConfig{1, 1, "named"});
  std::stop_source stop;
  SupervisorOptions options;
  options.clock = &clock;
  auto factory = make_source_factory([&](std::optional<std::string>, const std::vector<std::string>&) {
    std::lock_guard lock(m);
    seen = core::current_thread_name();
    cv.notify_all();
    return SourceStartResult(unexpected(CaptureError(CaptureErrorKind::NoInputDevice)));
  });
  auto task = rt.spawn("sup", supervise_source(CaptureSource::Speaker, std::nullopt, factory, std::move(crx),
                                               std::move(etx), stop.get_token(), std::move(options)));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !seen.empty(); }));
  }
  EXPECT_EQ(seen, "audio-capture-startup");
  EXPECT_EQ(core::os_thread_name(seen), "audio-capture-s");
  stop.request_stop();
  EXPECT_TRUE(task.join_for(kWait).has_value());
  rt.shutdown(5s);
}

}  // namespace
}  // namespace omvi::audio::capture
