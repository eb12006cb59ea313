/*
 * Drives Wakeup from both sides: an owner parked in wait_until, and the sources and helpers that
 * ring it. The deterministic tests start the owner on a private io_context through ParkedWait,
 * ring or move a ManualClock by hand, then run that context and look whether the wait has ended.
 * The fixture tests put the owner on a two-worker Runtime instead, for real time, cancellation and
 * a race with a producer thread. The coroutines hand back a bool or a count, so a test can tell
 * how a wait ended.
 */
#include "core/wakeup.h"

#include "core/async_test_support.h"
#include "core/channel.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::start_until_waiting;

// Gives the void wait a result, so that its end shows up as a value. The shared_ptr is taken by
// value to keep the wake-up alive in the coroutine frame while suspended; the clock is only
// pointed at and must outlive the wait.
asio::awaitable<bool> wait_once(std::shared_ptr<Wakeup> wake, Clock* clock, Clock::time_point deadline) {
  co_await wake->wait_until(*clock, deadline);
  co_return true;
}

// One wait on a private context: parked once poll() has nothing left to run.
struct ParkedWait {
  ParkedWait(std::shared_ptr<Wakeup> wake, Clock& clock, Clock::time_point deadline = Clock::time_point::max())
      : done(start_until_waiting(ctx, wait_once(std::move(wake), &clock, deadline))) {}
  // Looks only at the result, so it stays true after a ring until ended() has run the resumption,
  // whereas Wakeup::waiting() turns false at the ring itself.
  bool parked() const { return !done->has_value(); }
  // Runs what the wake-up posted; true once the wait has ended.
  bool ended() {
    // Returns early once the context has no work left, so 10 s is an upper bound and not a delay.
    ctx.run_for(10s);
    return done->has_value();
  }
  // Declared before done, whose initialiser already runs the wait on this context; members are
  // built in declaration order.
  asio::io_context ctx;
  std::shared_ptr<std::optional<bool>> done;
};

TEST(WakeupTest, ARingEndsTheWaitAndARingBeforeTheWaitIsKeptUntilReset) {
  ManualClock clock;
  auto wake = std::make_shared<Wakeup>();

  ParkedWait waiting(wake, clock);
  ASSERT_TRUE(waiting.parked());
  EXPECT_TRUE(wake->waiting());
  wake->ring();
  // The context has not run since the ring: the handler is taken out by ring() itself, and the
  // coroutine resumes only in ended().
  EXPECT_FALSE(wake->waiting());
  EXPECT_TRUE(waiting.ended());

  wake->ring();  // nobody waits: kept
  ParkedWait after_ring(wake, clock);
  EXPECT_TRUE(after_ring.ended()) << "a ring before the wait ends it at once";

  wake->ring();
  wake->reset();
  ParkedWait after_reset(wake, clock);
  EXPECT_TRUE(after_reset.parked()) << "reset forgets the ring";
  wake->ring();
  EXPECT_TRUE(after_reset.ended());

  // The ring that ended after_reset must be used up by now; if it were still recorded, this wait
  // would end at once.
  ParkedWait consumed(wake, clock);
  EXPECT_TRUE(consumed.parked()) << "a wait takes the ring it ended on";
  wake->ring();
  EXPECT_TRUE(consumed.ended());
}

// A source rings only once its lock is released: the rings it gathers under
// the lock wait until the gatherer goes, more of them than it holds in place
// too, and a null one is nothing to ring.
TEST(WakeupTest, DeferredRingsRingOnlyWhenTheyGo) {
  ManualClock clock;
  // DeferredRings keeps 4 in its array, so 6 wake-ups put two in the overflow vector and both
  // loops of the destructor run.
  constexpr std::size_t kWakeups = 6;  // beyond the few held in place
  std::vector<std::shared_ptr<Wakeup>> wakes;
  std::vector<std::unique_ptr<ParkedWait>> waits;
  for (std::size_t i = 0; i < kWakeups; ++i) {
    wakes.push_back(std::make_shared<Wakeup>());
    // Held by pointer because a ParkedWait contains an io_context, which cannot be moved when the
    // vector grows.
    waits.push_back(std::make_unique<ParkedWait>(wakes.back(), clock));
    ASSERT_TRUE(waits.back()->parked());
  }
  {
    DeferredRings rings;
    for (const auto& w : wakes) rings.add(w);
    // add() drops the null before counting it; stored, it would be dereferenced when the
    // destructor rings.
    rings.add(nullptr);
    for (std::size_t i = 0; i < kWakeups; ++i) EXPECT_TRUE(wakes[i]->waiting()) << i << ": rung too early";
  }
  for (std::size_t i = 0; i < kWakeups; ++i) {
    EXPECT_FALSE(wakes[i]->waiting()) << i;
    EXPECT_TRUE(waits[i]->ended()) << i;
  }
}

// Each kind of source rings the wake-up set on its receiving side, both for
// what comes while the owner waits and for what was there when it was set.
TEST(WakeupTest, ChannelsWatchCellsOneShotsAndStopTokensRingTheirOwnersWakeup) {
  struct Case {
    const char* name;
    // Sets `wake` on a fresh source and returns what makes it ring later,
    // or nullptr when setting it must ring at once.
    std::function<std::function<void()>(std::shared_ptr<Wakeup>, std::shared_ptr<void>&)> arrange;
  };
  const Case cases[] = {
      {"a value sent", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_unbounded_channel<int>());
         ch->second.set_wakeup(wake);
         keep = ch;
         return [ch] { (void)ch->first.try_send(1); };
       }},
      {"the channel closed", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_bounded_channel<int>(1));
         ch->second.set_wakeup(wake);
         keep = ch;
         // The receiver stays alive in the pair, so the ring comes from the sender's side closing.
         return [ch] { ch->first.reset(); };
       }},
      {"a value already buffered", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_unbounded_channel<int>());
         (void)ch->first.try_send(1);
         ch->second.set_wakeup(wake);
         keep = ch;
         return nullptr;
       }},
      {"a watch changed", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         // WatchSender is move-only while std::function needs a copyable target, so the pair sits
         // behind a shared_ptr that the lambda can copy.
         auto w = std::make_shared<std::pair<WatchSender<int>, WatchReceiver<int>>>(make_watch<int>(0));
         // The receiver has already seen version 1, so registering rings nothing; the later send
         // makes it version 2 and rings.
         w->second.set_wakeup(wake);
         keep = w;
         return [w] { w->first.send(1); };
       }},
      {"a watch closed", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto w = std::make_shared<std::pair<WatchSender<int>, WatchReceiver<int>>>(make_watch<int>(0));
         w->second.set_wakeup(wake);
         keep = w;
         return [w] { w->first.reset(); };
       }},
      {"a watch change not yet seen", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto w = std::make_shared<std::pair<WatchSender<int>, WatchReceiver<int>>>(make_watch<int>(0));
         w->first.send(1);
         // The cell is at version 2 and the receiver has seen 1, so set_wakeup itself rings.
         w->second.set_wakeup(wake);
         keep = w;
         return nullptr;
       }},
      {"a one-shot sent", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto o = std::make_shared<std::pair<OneShotSender<int>, OneShotReceiver<int>>>(make_oneshot<int>());
         o->second.set_wakeup(wake);
         keep = o;
         return [o] { (void)o->first.send(1); };
       }},
      {"a one-shot dropped", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto o = std::make_shared<std::pair<OneShotSender<int>, OneShotReceiver<int>>>(make_oneshot<int>());
         o->second.set_wakeup(wake);
         keep = o;
         // Assigning an empty sender drops the old one without a value having been sent.
         return [o] { o->first = OneShotSender<int>(); };
       }},
      {"a stop asked for", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto source = std::make_shared<std::stop_source>();
         // StopRing cannot be moved, so the pair builds it in place from a tuple of its arguments.
         keep = std::make_shared<std::pair<std::shared_ptr<std::stop_source>, StopRing>>(
             std::piecewise_construct, std::forward_as_tuple(source), std::forward_as_tuple(source->get_token(), wake));
         return [source] { source->request_stop(); };
       }},
      {"a stop asked for already", [](auto wake, std::shared_ptr<void>& keep) -> std::function<void()> {
         auto source = std::make_shared<std::stop_source>();
         source->request_stop();
         // std::stop_callback runs its callback inside the constructor when the stop was already
         // requested, so the ring happens here, before any wait.
         keep = std::make_shared<StopRing>(source->get_token(), wake);
         return nullptr;
       }},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wake = std::make_shared<Wakeup>();
    // Keeps the source alive for the whole case. Where arrange returns nullptr it is the only
    // owner, and a source dropped early could ring by closing and hide a missing ring at
    // registration.
    std::shared_ptr<void> keep;
    auto later = c.arrange(wake, keep);
    // Starts after arrange, so a ring made during registration has to be kept by the wake-up until
    // this wait picks it up.
    ParkedWait waiting(wake, clock);
    if (!later) {
      EXPECT_TRUE(waiting.ended()) << "set on a source with something there: rung at once";
      continue;
    }
    ASSERT_TRUE(waiting.parked());
    // Joining first means the ring has been made before ended() runs the context.
    std::thread(later).join();  // from another thread, as producers do
    EXPECT_TRUE(waiting.ended());
  }
}

TEST(WakeupTest, TheDeadlineEndsTheWaitAndItsAlarmStaysSetAcrossWaits) {
  ManualClock clock;
  auto wake = std::make_shared<Wakeup>();
  const auto deadline = clock.now() + 20ms;

  ParkedWait first(wake, clock, deadline);
  ASSERT_TRUE(first.parked());
  EXPECT_EQ(clock.waiters_until(deadline), 1u);
  wake->ring();
  ASSERT_TRUE(first.ended());
  EXPECT_EQ(clock.waiters_until(deadline), 1u) << "the alarm stays set for the next wait";

  ParkedWait second(wake, clock, deadline);
  ASSERT_TRUE(second.parked());
  EXPECT_EQ(clock.waiters(), 1u) << "the same alarm, not a second one";
  clock.advance(19ms);
  // Runs whatever the alarm might have posted at 19 of the 20 ms; without it an early alarm would
  // go unnoticed by parked().
  second.ctx.poll();
  EXPECT_TRUE(second.parked());
  clock.advance(1ms);
  EXPECT_TRUE(second.ended());

  // A new deadline moves the alarm; one already passed returns at once.
  const auto later = clock.now() + 250ms;
  ParkedWait third(wake, clock, later);
  ASSERT_TRUE(third.parked());
  EXPECT_EQ(clock.waiters_until(later), 1u);
  // The total is checked as well as the count at the new deadline, so an old alarm left behind
  // would show as a second waiter.
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(250ms);
  EXPECT_TRUE(third.ended());
  // The clock was moved by exactly 250 ms and now reads `later` itself: a deadline equal to the
  // current time counts as passed.
  ParkedWait passed(wake, clock, later);
  EXPECT_TRUE(passed.ended());

  // No deadline: no alarm.
  ParkedWait forever(wake, clock);
  ASSERT_TRUE(forever.parked());
  EXPECT_EQ(clock.waiters(), 0u);
  wake->ring();
  EXPECT_TRUE(forever.ended());
}

class WakeupRuntimeTest : public ::testing::Test {
 protected:
  // Declared before the runtime so that it is destroyed after it, and is still there while the
  // runtime shuts down.
  omvi::testing::CapturingLogSink log_;
  Runtime rt_{log_, {.num_workers = 2, .num_blocking = 1, .name = "omvi-test"}};
};

// Nothing rings in this test, so only the alarm on the real timer can end either wait.
TEST_F(WakeupRuntimeTest, TheSteadyClocksDeadlineEndsTheWait) {
  auto wake = std::make_shared<Wakeup>();
  Clock& clock = steady_clock();
  EXPECT_TRUE(testing::run_on(rt_.executor(), wait_once(wake, &clock, clock.now() + 5ms)));
  // The alarm was moved on, not left for the passed deadline.
  EXPECT_TRUE(testing::run_on(rt_.executor(), wait_once(wake, &clock, clock.now() + 5ms)));
}

TEST_F(WakeupRuntimeTest, CancellingTheOwnerEndsItsWaitWithOperationAborted) {
  auto wake = std::make_shared<Wakeup>();
  auto [values_tx, values_rx] = make_unbounded_channel<int>();
  values_rx.set_wakeup(wake);
  auto [tx, rx] = make_unbounded_channel<bool>();
  // The lambda captures nothing and takes its state as parameters: those are moved into the
  // coroutine frame, while the closure is gone at the end of this statement and captures would
  // dangle.
  auto task = rt_.spawn("owner", [](std::shared_ptr<Wakeup> wake, Sender<bool> tx) -> asio::awaitable<void> {
    try {
      co_await wake->wait();
      (void)tx.try_send(false);
    } catch (const boost::system::system_error& e) {
      (void)tx.try_send(e.code() == asio::error::operation_aborted);
    }
  }(wake, tx));
  // Cancelled once parked; a value sent afterwards rings no one and does no harm.
  ASSERT_TRUE(omvi::testing::eventually([&] { return wake->waiting(); }));
  task.cancel();
  auto r = rx.recv_for(20s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << "the wait ended with operation_aborted";
  // Cancelling must also clear the parked handler, or a later ring would complete it a second
  // time.
  EXPECT_FALSE(wake->waiting());
  EXPECT_TRUE(values_tx.try_send(1));
  ASSERT_TRUE(task.join_for(20s));
}

// Values sent from another thread while the owner looks and waits in turn are
// all taken: no ring falls between a look that found nothing and the wait.
TEST_F(WakeupRuntimeTest, AnOwnerThatLooksThenWaitsMissesNothingSentMeanwhile) {
  constexpr int kValues = 20000;
  auto [tx, rx] = make_unbounded_channel<int>();
  auto [done_tx, done_rx] = make_oneshot<int>();
  auto wake = std::make_shared<Wakeup>();
  rx.set_wakeup(wake);
  auto task = rt_.spawn("owner", [](std::shared_ptr<Wakeup> wake, Receiver<int> rx,
                                    OneShotSender<int> done) -> asio::awaitable<void> {
    int taken = 0;
    for (;;) {
      // Has to come before the look. A value arriving after try_recv then leaves its ring recorded
      // and the wait ends at once; a reset placed after the look could wipe that ring and leave
      // the owner parked with a value queued.
      wake->reset();
      auto r = rx.try_recv();
      if (r) {
        ++taken;
        continue;
      }
      // An empty but open channel falls through to the wait; only closing ends the loop.
      if (r.error() == ChannelError::closed) break;
      co_await wake->wait();
    }
    (void)done.send(taken);
  }(wake, std::move(rx), std::move(done_tx)));
  // The thread owns the sender, so the channel closes when the thread's function object is
  // destroyed, and that ring gets the owner out of its last wait.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kValues; ++i) {
      (void)tx.try_send(i);
      // Yields at 0, 64, 128 and so on, giving the owner chances to drain the channel and park, so
      // that looks and waits interleave with sends.
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  producer.join();
  // A lost ring shows up here as a timeout.
  auto taken = done_rx.recv_for(60s);
  ASSERT_TRUE(taken) << "the owner was left waiting with values queued";
  EXPECT_EQ(*taken, kValues);
  ASSERT_TRUE(task.join_for(20s));
}

TEST(WakeupTest, SourcesOutliveADroppedWakeup) {
  auto [tx, rx] = make_unbounded_channel<int>();
  auto [wtx, wrx] = make_watch<int>(0);
  {
    // The test holds the sole strong reference; the watch cell keeps a weak one, so the wake-up
    // dies with this block.
    auto wake = std::make_shared<Wakeup>();
    rx.set_wakeup(wake);
    wrx.set_wakeup(wake);
  }
  EXPECT_TRUE(tx.try_send(1));
  // Locking the expired weak pointer gives null, which DeferredRings::add skips.
  wtx.send(2);
  tx.reset();
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(wrx.get(), 2);
}

}  // namespace
}  // namespace omvi::core
