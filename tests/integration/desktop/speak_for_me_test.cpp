// set_speak_for_me through the real dispatcher on the fake desktop and the
// real runtime: its answers, the refusal object, argument errors, and how a
// running talk task is stopped (the 15 s limit on a manual clock, the latest
// call winning over an older one).
#include <gtest/gtest.h>


#include "core/runtime.h"
#include "session/speak_for_me.h"
#include "shell/app_run.h"
#include "shell/command_dispatcher.h"
#include "shell/command_table.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"

namespace omvi::testing {
namespace {

using json = desktop::Json;
using namespace std::chrono_literals;

// A talk task planted in the state: the test holds its stop receiver and its
// done sender.
struct PlantedTask {
  // The code under test holds the matching sender; a true arriving here is its request that the
  // task end.
  core::OneShotReceiver<bool> stop;
  // Sending on this plays the part of the task ending. A test that keeps it unsent leaves the
  // stopping call waiting for its time limit.
  core::OneShotSender<std::monostate> done;
};

// Runs the command on real worker threads but measures the stop limit on a manual clock. Tests
// therefore first wait for a visible sign of progress, such as a waiter on the clock or on the
// lock, and only then take the next step. Without that the order of two calls would be left to the
// scheduler.
class SpeakForMeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(talk);  // before the shell's own, which is then skipped
    shell::register_states(app.states());
    app.states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{runner, nullptr, {}}));
  }
  // The runner and the runtime are shut down before the states are cleared, so a command still in
  // flight does not lose the states it works on.
  void TearDown() override {
    runner->shut_down();
    runtime.shutdown();
    app.states().clear();
  }

  // Returns once the request is dispatched; the answer arrives later in `answers`, so two calls
  // can overlap.
  void call(const std::string& args, Answers& answers) {
    desktop::CommandRequest r;
    r.name = "set_speak_for_me";
    r.window = "main";
    auto parsed = desktop::parse_command_args(args);
    if (parsed) {
      r.payload = std::move(*parsed);
    } else {
      // Arguments that cannot be parsed are dispatched all the same, carrying their error, so that
      // the answer checked is the one a caller of the command would get.
      r.payload_error = parsed.error();
    }
    r.responder = answers.responder("set_speak_for_me");
    ASSERT_TRUE(shell::dispatch_command(app, std::move(r)));
  }

  // Makes two channels and splits them crosswise: the state gets the stop sender and the done
  // receiver, as for a real task, and the test keeps the opposite ends. Nobody may hold the lock
  // at this moment, as it is only tried once; it is free again on return, so the next call can
  // take it.
  PlantedTask plant() {
    auto [stop_tx, stop_rx] = core::make_oneshot<bool>();
    auto [done_tx, done_rx] = core::make_oneshot<std::monostate>();
    auto guard = talk->running.try_lock();
    EXPECT_TRUE(guard);
    **guard = session::TalkTask{std::move(stop_tx), std::move(done_rx)};
    return PlantedTask{std::move(stop_rx), std::move(done_tx)};
  }

  // Waits for the stop request; true when it came and said true.
  static bool stopped(PlantedTask& planted) {
    // A wait that ends without a value counts as not stopped, just like a received false.
    const auto got = planted.stop.recv_for(20s);
    return got && *got;
  }

  // A lock held by someone else also gives false, so true means both that no call is still inside
  // and that the slot has no task.
  bool running_is_empty() {
    auto guard = talk->running.try_lock();
    return guard && !(*guard)->has_value();
  }

  // The order of these members matters: the runtime is built on the log, the runner on the runtime
  // and the talk state on the clock. Destruction runs in reverse, so each goes before what it was
  // built from.
  CapturingLogSink log;
  core::Runtime runtime{log, {.num_workers = 2, .num_blocking = 1, .name = "omvi-talktest"}};
  std::shared_ptr<shell::TaskRunner> runner = shell::make_runtime_task_runner(runtime);
  // Time passes only through advance(), which lets the tests reach the stop limit without really
  // waiting for it.
  core::ManualClock clock;
  std::shared_ptr<session::TalkState> talk = std::make_shared<session::TalkState>(clock);
  FakeDesktop app;
};

// Compared as a whole object, so the null action has to be present as well.
const json kRefusal = json{{"message", "Speak for me is not in this version of Omvi"}, {"action", nullptr}};

TEST_F(SpeakForMeTest, AnswersRefusalAndArgumentErrors) {
  struct Case {
    const char* args;
    bool ok;
    json value;
    bool counted;  // took a ticket (its arguments were read)
  };
  const char* kOpts = R"({"yourLang":"en","theirLang":"de","micDevice":null,"glossary":[["Omvi"]]})";
  // The table below keeps bare pointers into this string and the next, so both must live as long
  // as it does.
  const std::string on_with_opts = std::string(R"({"on":true,"opts":)") + kOpts + "}";
  const std::string off_with_opts = std::string(R"({"on":false,"opts":)") + kOpts + "}";
  const std::string prefix = "invalid args `opts` for command `set_speak_for_me`: ";
  // The options may come as an object, as an array of six values, as null or not at all, while
  // `on` is required. Unreadable options are an error even when switching off, where a readable
  // value makes no difference to the answer.
  const Case cases[] = {
      {on_with_opts.c_str(), false, kRefusal, true},
      {R"({"on":true,"opts":["en","de",null,null,"a call",[]]})", false, kRefusal, true},
      {R"({"on":true,"opts":null})", false, kRefusal, true},
      {R"({"on":true})", false, kRefusal, true},
      {R"({"on":false,"opts":null})", true, nullptr, true},
      {off_with_opts.c_str(), true, nullptr, true},
      {R"({"on":true,"opts":{"yourLang":"en"}})", false, prefix + "missing field `theirLang`", false},
      {R"({"on":true,"opts":["en","de",null,null,null,[],"x"]})", false,
       prefix + "invalid length 7, expected struct TalkStart with 6 elements", false},
      {R"({"on":true,"opts":"en"})", false, prefix + "invalid type: string \"en\", expected struct TalkStart", false},
      {R"({"on":false,"opts":{"yourLang":"en","theirLang":"de","glossary":[{"target":"x"}]}})", false,
       prefix + "glossary[0]: missing field `source`", false},
      {R"({"on":true,"opts":{"yourLang":"en","theirLang":"de","glossary":[{"source":"a","source":"b"}]}})", false,
       "invalid args for command `set_speak_for_me`: duplicate field `source`", false},
      {R"({"opts":null})", false,
       "invalid args `on` for command `set_speak_for_me`: command set_speak_for_me missing required key on", false},
  };
  // The state is shared by the whole table, so the count runs on: the six readable calls bring it
  // to 6, and the six unreadable ones must leave it there.
  std::uint64_t tickets = 0;
  for (const auto& c : cases) {
    Answers answers;
    call(c.args, answers);
    const auto got = answers.wait(1);
    ASSERT_EQ(got.size(), 1u) << c.args;
    EXPECT_EQ(got[0].first, c.ok) << c.args;
    EXPECT_EQ(got[0].second, c.value) << c.args;
    if (c.counted) ++tickets;
    EXPECT_EQ(talk->generation.load(), tickets) << c.args << ": an unreadable call changes nothing";
  }
  EXPECT_TRUE(running_is_empty());
}

TEST_F(SpeakForMeTest, ATaskThatIgnoresItsStopDelaysTheCallBy15sAndNoMore) {
  auto planted = plant();
  Answers answers;
  call(R"({"on":false,"opts":null})", answers);
  // The clock may be moved only once the call is waiting on it. Moved earlier, the advance would
  // be spent before the limit began to run, and the call would then wait for time that never
  // comes.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 20s));
  // No waiting is needed here, because the request is sent before the timed wait starts.
  const auto asked = planted.stop.try_recv();
  ASSERT_TRUE(asked) << "asked to stop";
  EXPECT_TRUE(*asked);
  // Stops one millisecond short of the limit, so the next step shows exactly where the wait ends.
  clock.advance(session::kTalkStopWait - 1ms);
  EXPECT_EQ(answers.count(), 0u);
  clock.advance(1ms);
  const auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first);
  EXPECT_EQ(got[0].second, nullptr);
  // The slot is emptied although the task never reported that it was done.
  EXPECT_TRUE(running_is_empty());
}

TEST_F(SpeakForMeTest, ATaskThatStopsIsWaitedForOnlyUntilItIsDone) {
  auto planted = plant();
  Answers answers;
  call(R"({"on":true,"opts":null})", answers);
  ASSERT_TRUE(stopped(planted));
  planted.done.send(std::monostate{});
  const auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, kRefusal) << "the clock never moved";
  EXPECT_TRUE(running_is_empty());
}

TEST_F(SpeakForMeTest, AnOnOvertakenWhileStoppingTheOldTaskAnswersNull) {
  auto planted = plant();
  Answers on, off;
  call(R"({"on":true,"opts":null})", on);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 20s)) << "the on call is stopping the task";
  call(R"({"on":false,"opts":null})", off);
  // By now the off call has taken the second ticket, while the on call still holds the lock with
  // the first. Letting time pass before this point could allow the on call to finish as the latest
  // one and answer with the refusal.
  ASSERT_TRUE(eventually([&] { return talk->running.num_waiting() == 1; }, 20s)) << "the off call waits for the lock";
  // One advance serves both calls: the on call takes the task out of the slot, so the off call
  // finds nothing to stop.
  clock.advance(session::kTalkStopWait);
  const auto on_got = on.wait(1);
  const auto off_got = off.wait(1);
  ASSERT_EQ(on_got.size(), 1u);
  ASSERT_EQ(off_got.size(), 1u);
  EXPECT_EQ(on_got[0], std::make_pair(true, json(nullptr))) << "stale: no refusal";
  EXPECT_EQ(off_got[0], std::make_pair(true, json(nullptr)));
  EXPECT_EQ(talk->generation.load(), 2u);
}

TEST_F(SpeakForMeTest, AnOlderCallThatGetsTheLockAfterANewerBeganAnswersNull) {
  // Holding the lock from the test makes both calls queue behind it with their tickets already
  // taken.
  auto held = talk->running.try_lock();
  ASSERT_TRUE(held);
  Answers first_on, then_on;
  call(R"({"on":true,"opts":null})", first_on);
  // Waiting for the first call to queue before making the second fixes the tickets: 1 for the
  // first, 2 for the second. When the lock is released, the first sees that the count has moved on
  // and gives up its refusal.
  ASSERT_TRUE(eventually([&] { return talk->running.num_waiting() == 1; }, 20s));
  call(R"({"on":true,"opts":null})", then_on);
  ASSERT_TRUE(eventually([&] { return talk->running.num_waiting() == 2; }, 20s));
  held.reset();
  const auto first = first_on.wait(1);
  const auto then = then_on.wait(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(then.size(), 1u);
  EXPECT_EQ(first[0], std::make_pair(true, json(nullptr)));
  EXPECT_EQ(then[0], std::make_pair(false, kRefusal)) << "the latest call decides";
}

TEST_F(SpeakForMeTest, TheQuitStepStopsAPlantedTaskAndPassesAnEmptySlotAtOnce) {
  // The coroutine reads `this` from the lambda object, not from a copy of its own, so the lambda
  // must be a named variable that outlives both spawned tasks.
  auto quit = [this]() -> boost::asio::awaitable<void> { co_await session::stop_running_talk(*talk); };
  auto idle = runtime.spawn("quit, nothing runs", quit());
  auto end = idle.join_for(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, core::TaskEnd::How::returned) << end->message;
  // With an empty slot no timed wait is left behind on the clock.
  EXPECT_EQ(clock.waiters(), 0u);

  auto planted = plant();
  auto stopping = runtime.spawn("quit, a task runs", quit());
  ASSERT_TRUE(stopped(planted));
  // The clock stays still in this test, so only this message can let the quit step finish.
  planted.done.send(std::monostate{});
  end = stopping.join_for(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, core::TaskEnd::How::returned) << end->message;
  EXPECT_TRUE(running_is_empty());
}

}  // namespace
}  // namespace omvi::testing
