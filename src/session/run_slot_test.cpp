// The run slot and its commands, the session task's end and crash report.
#include "session/run_slot.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "session/engine_events.h"
#include "session/session_task.h"
#include "session/session_test_rig.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using testing::Recorded;

class RunSlotTest : public ::testing::Test {
 protected:
  // Runs one command as a task on the fixture's runtime and blocks the test thread until it ends.
  // The task must have returned normally, so an exception that escapes the body fails the test
  // with its message. A failed ASSERT leaves only this helper; the calling test goes on.
  template <typename Body>
  void run(Body body) {
    auto task = runtime.spawn("test", std::move(body));
    auto end = task.join_for(60s);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->how, core::TaskEnd::How::returned) << end->message;
  }

  // A run whose task ends when it receives its stop (or never, when `stuck`).
  struct Run {
    MutedFlag muted = std::make_shared<std::atomic<bool>>(false);
    VolumeCell volume = std::make_shared<std::atomic<std::uint8_t>>(100);
    core::WatchReceiver<PauseState> pause;
    // -1 until the task's wait for a stop is over, then 1 for true, 0 for false, or 2 when the
    // stop sender was dropped without a value.
    std::shared_ptr<std::atomic<int>> stop_seen = std::make_shared<std::atomic<int>>(-1);
  };
  // Puts a run straight into the slot and returns the ends a test can still look at once the slot
  // has dropped the run. The first call moves never_rx into its task, so a stuck run has to be the
  // first one stored in a test.
  Run store(std::uint64_t number, bool stuck = false) {
    Run r;
    auto [pause_tx, pause_rx] = core::make_watch<PauseState>(PauseState{});
    r.pause = pause_rx;
    auto [stop_tx, stop_rx] = core::make_oneshot<bool>();
    // The lambda captures nothing and takes everything as parameters: these are kept in the
    // coroutine's frame, while captures would die with the temporary lambda before the task
    // resumes.
    auto task = runtime.spawn(
        "run", [](core::OneShotReceiver<bool> stop, std::shared_ptr<std::atomic<int>> seen, bool stuck,
                  core::Receiver<int> never) -> boost::asio::awaitable<void> {
          auto got = co_await stop.recv();
          seen->store(got ? int(*got) : 2);
          if (stuck) (void)co_await never.recv();
        }(std::move(stop_rx), r.stop_seen, stuck, std::move(never_rx)));
    // The lock attempt is used unchecked, so no command may hold the slot at this point. The first
    // star opens the attempt, the second the guard, leaving the optional run.
    auto slot = state.slot->try_lock();
    **slot = RunningSession{task, r.muted, std::move(pause_tx), r.volume, number, std::move(stop_tx)};
    return r;
  }

  core::Runtime runtime{core::null_log_sink(), {.num_workers = 2, .num_blocking = 1}};
  core::ManualClock clock;
  AppState state;
  core::Sender<int> never_tx;
  // Has to be declared after never_tx, which its initialiser fills; the other way round, never_tx
  // would be constructed afterwards and lose the sender. While that sender is kept, a stuck run's
  // recv() goes on waiting.
  core::Receiver<int> never_rx = [this] {
    auto [tx, rx] = core::make_unbounded_channel<int>();
    never_tx = std::move(tx);
    return std::move(rx);
  }();
};

TEST_F(RunSlotTest, WithoutARunTheCommandsDoNothing) {
  run(stop_current_run(state, clock));
  run(set_paused(state, true, clock));
  run(set_voices(state, 30));
  EXPECT_FALSE(state.slot->try_lock().value()->has_value());
  EXPECT_EQ(state.next_run_number.load(), 0u);
}

TEST_F(RunSlotTest, PauseChangesWakeOnlyOnRealChangesAndCountResumes) {
  auto r = store(0);
  const struct {
    bool paused;
    bool wakes;
    std::uint64_t resumes;
    bool muted;
  } steps[] = {
      {false, false, 0, false},  // not paused: nothing
      {true, true, 0, true},     // a pause mutes at once
      {true, false, 0, true},    // twice: nothing
      {false, true, 1, true},    // a resume counts; the loop unmutes
      {false, false, 1, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("paused ") + (s.paused ? "true" : "false"));
    run(set_paused(state, s.paused, clock));
    EXPECT_EQ(r.pause.has_changed(), s.wakes);
    // get() also marks the value as seen. The third row needs this: otherwise has_changed() would
    // still report the pause of the second row.
    const auto value = r.pause.get();
    EXPECT_EQ(value.paused, s.paused);
    EXPECT_EQ(value.resumes, s.resumes);
    // No session loop runs here, so the flag stays true after the resume in the fourth row.
    EXPECT_EQ(r.muted->load(), s.muted);
    // Holds for the fifth row too, since the clock never moves and a repeated resume changes
    // nothing.
    if (s.resumes == 1) {
      EXPECT_EQ(value.last_resume, clock.now());
    }
  }
  run(stop_current_run(state, clock));
}

TEST_F(RunSlotTest, VoicesAreStoredUpToOneHundred) {
  auto r = store(0);
  // Pairs of int rather than uint8_t, so that a failure prints the input as a number and not as a
  // character. 255 is the largest value the command can be given.
  for (auto [in, out] : {std::pair<int, int>{150, 100}, {0, 0}, {35, 35}, {255, 100}, {100, 100}}) {
    run(set_voices(state, static_cast<std::uint8_t>(in)));
    EXPECT_EQ(r.volume->load(), out) << in;
  }
  run(stop_current_run(state, clock));
}

TEST_F(RunSlotTest, StoppingTakesTheRunOutMutesItAndWaitsForItsTask) {
  auto r = store(0);
  run(stop_current_run(state, clock));
  EXPECT_TRUE(r.muted->load());
  // Read without polling: the command has waited for the task, which stores the value before it
  // ends.
  EXPECT_EQ(r.stop_seen->load(), 1) << "the task got true";
  EXPECT_FALSE(state.slot->try_lock().value()->has_value());
  EXPECT_TRUE(r.pause.is_closed()) << "dropping the run closes its pause watch";
  // A run whose task has already ended is stopped at once.
  auto ended = store(1);
  {
    // Sends false, so that 0 tells this stop from the command's true. The run stays in the slot
    // with its stop already used, and the block frees the lock before the next command needs it.
    auto slot = state.slot->try_lock();
    (void)(**slot)->stop.send(false);
  }
  ASSERT_TRUE(eventually([&] { return ended.stop_seen->load() == 0; }));
  run(stop_current_run(state, clock));
  EXPECT_FALSE(state.slot->try_lock().value()->has_value());
}

TEST_F(RunSlotTest, AWedgedRunIsLeftAfterTenSecondsMutedAndOutOfTheSlot) {
  omvi::testing::CapturingLogSink log;
  auto r = store(0, /*stuck=*/true);
  // Spawned instead of passed to run(), which would block the thread that has to advance the
  // clock.
  auto stopping = runtime.spawn("stop", stop_current_run(state, clock, log));
  // Both conditions matter: if the clock moved before the command had begun its timed wait, the
  // ten seconds would count from the later time and 9 s + 1 s would fall short.
  ASSERT_TRUE(eventually([&] { return r.stop_seen->load() == 1 && clock.waiters() > 0; }));
  clock.advance(9s);
  EXPECT_FALSE(stopping.done());
  clock.advance(1s);
  ASSERT_TRUE(stopping.join_for(60s));
  EXPECT_TRUE(r.muted->load());
  EXPECT_FALSE(state.slot->try_lock().value()->has_value());
  EXPECT_TRUE(log.contains("did not end within 10 s")) << "the give-up is logged";
  never_tx.reset();  // lets the wedged task end
}

TEST_F(RunSlotTest, ATaskRemovesOnlyItsOwnRunAndReportsACrash) {
  auto events = std::make_shared<Recorded<core::Json>>();
  EmitContext emit{[events](const core::Json& p) { events->add(p); }, "run-7"};
  const struct {
    const char* name;
    std::uint64_t in_slot;
    std::uint64_t task_number;
    bool fails;
    bool removed;
  } cases[] = {
      {"own run, normal end", 3, 3, false, true},
      {"newer run stays", 4, 3, false, false},
      {"own run, crash", 3, 3, true, true},
      {"crash of a stopped run leaves the newer one", 4, 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events->clear();
    (void)store(c.in_slot);
    // An asio awaitable starts suspended, so the exception is thrown only when session_task awaits
    // the body, not here.
    auto body = [](bool fails) -> boost::asio::awaitable<void> {
      if (fails) throw std::runtime_error("fault in the loop");
      co_return;
    }(c.fails);
    // run() accepts only a task that returned, so the failing cases also show that session_task
    // keeps the exception to itself.
    run(session_task(emit, state.slot, c.task_number, std::move(body)));
    {
      auto slot = state.slot->try_lock();
      // The run goes only when the numbers match: with 4 in the slot and task 3 ending, run 4
      // stays, crash or not.
      EXPECT_EQ(!slot.value()->has_value(), c.removed);
    }
    if (c.fails) {
      ASSERT_EQ(events->size(), 1u);
      const auto crash = events->all()[0];
      EXPECT_EQ(crash["state"], "error");
      EXPECT_EQ(crash["message"], kSessionCrashed);
      EXPECT_EQ(crash["run_id"], "run-7");
      EXPECT_FALSE(crash.contains("code"));
    } else {
      EXPECT_EQ(events->size(), 0u);
    }
    // Empties the slot for the next case; it has a run to stop only where the newer one was left.
    run(stop_current_run(state, clock));
  }
}

}  // namespace
}  // namespace omvi::session
