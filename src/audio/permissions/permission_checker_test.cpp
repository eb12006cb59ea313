/*
 * The trial cases run a PermissionChecker with fake probes on a real runtime, with a clock moved
 * by hand, so the 20 s limit is tested without waiting for it. GatedProbe holds a trial inside its
 * probe until the test sets the outcome, which gives a stable moment to start a second trial or to
 * advance the clock. The last case checks the state functions as plain values, without runtime or
 * checker.
 */
#include "audio/permissions/permission_checker.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "audio/permissions/permission_state.h"
#include "core/async_test_support.h"
#include "core/runtime.h"
#include "tests/support/eventually.h"

namespace omvi::audio::permissions {
namespace {

using core::testing::run_on;
using testing::eventually;

// A probe the test releases by hand, recording the kinds it was asked for.
struct GatedProbe {
  std::promise<ProbeOutcome> release;
  // Initialized from `release`, so it must stay declared after it. Being shared, it can be read by
  // more than one probe call, where a plain future gives its value once.
  std::shared_future<ProbeOutcome> outcome{release.get_future().share()};
  std::atomic<int> calls{0};
  PermissionProbe probe() {
    return [this](const std::string&) {
      ++calls;
      // Blocks the trial thread until the test sets `release`.
      return outcome.get();
    };
  }
};

// A trial's end as text, so that cases compare in one line.
std::string describe(const Result<TrialEnd, std::string>& r) {
  if (!r) return "failed: " + r.error();
  return *r == TrialEnd::succeeded ? "succeeded" : "timed out";
}

// The kind is taken by value because the spawned coroutine outlives the call that started it. The
// checker is a plain pointer and must outlive the returned future's work.
boost::asio::awaitable<std::string> trial_text(PermissionChecker* checker, std::string kind) {
  co_return describe(co_await checker->run_trial(std::move(kind)));
}

class PermissionTrialTest : public ::testing::Test {
 protected:
  core::Runtime runtime_{core::null_log_sink(), {.num_workers = 2, .num_blocking = 1, .name = "perm"}};
  core::ManualClock clock_;
};

TEST_F(PermissionTrialTest, ReportsTheProbesOutcome) {
  struct Case {
    PermissionProbe probe;
    std::string expected;
  };
  const Case cases[] = {
      {[](const std::string&) { return ProbeOutcome(std::monostate{}); }, "succeeded"},
      {[](const std::string&) { return ProbeOutcome(unexpected(std::string("no input device found"))); },
       "failed: no input device found"},
      // The trial thread ends without replying.
      {[](const std::string&) -> ProbeOutcome { throw std::runtime_error("boom"); },
       std::string("failed: ") + kTrialStopped},
  };
  for (const auto& c : cases) {
    PermissionChecker checker(c.probe, clock_);
    EXPECT_EQ(describe(run_on(runtime_.executor(), checker.run_trial("microphone"))), c.expected);
    // The reply is sent before the guard is released, so reading trial_open() once right after the
    // answer could still give true.
    EXPECT_TRUE(eventually([&] { return !checker.trial_open(); }));
  }
}

TEST_F(PermissionTrialTest, ASecondTrialWhileOneRunsFailsAtOnce) {
  // Declared before the checker so that it is destroyed after it: the checker's destructor joins a
  // thread that still uses the gate.
  GatedProbe gate;
  PermissionChecker checker(gate.probe(), clock_);
  auto first = boost::asio::co_spawn(runtime_.executor(), trial_text(&checker, "microphone"), boost::asio::use_future);
  // Once the probe has been called, the first trial surely holds the guard, so the second request
  // can't win the race for it.
  ASSERT_TRUE(eventually([&] { return checker.trial_open() && gate.calls == 1; }));
  EXPECT_EQ(describe(run_on(runtime_.executor(), checker.run_trial("system-audio"))),
            std::string("failed: ") + kTrialAlreadyOpen);
  EXPECT_EQ(gate.calls, 1);  // the second never reached the probe
  gate.release.set_value(std::monostate{});
  // These 20 s are real time. The manual clock is not advanced in this case, so the trial's own
  // limit can't end the wait.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), "succeeded");
}

TEST_F(PermissionTrialTest, ATrialOverTwentySecondsAnswersAndKeepsTheGuard) {
  GatedProbe gate;
  PermissionChecker checker(gate.probe(), clock_);
  auto first = boost::asio::co_spawn(runtime_.executor(), trial_text(&checker, "microphone"), boost::asio::use_future);
  // The sleep must be registered before the clock moves; otherwise its 20 s would be counted from
  // the advanced time and the steps below would fall short.
  ASSERT_TRUE(eventually([&] { return checker.trial_open() && clock_.waiters() > 0; }));
  // 19,999 ms have passed after this step, so the request must still wait; the 1 ms below brings
  // the total to exactly 20,000 ms.
  clock_.advance(kTrialReplyLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), "timed out");
  // The trial goes on holding the guard; its late reply is dropped.
  EXPECT_TRUE(checker.trial_open());
  EXPECT_EQ(describe(run_on(runtime_.executor(), checker.run_trial("microphone"))),
            std::string("failed: ") + kTrialAlreadyOpen);
  // Also needed for the test to end: the checker's destructor joins the trial thread, which blocks
  // in the gate until this value is set.
  gate.release.set_value(std::monostate{});
  EXPECT_TRUE(eventually([&] { return !checker.trial_open(); }));
}

TEST(PermissionStates, FollowTheServerConnection) {
  EXPECT_EQ(read_permission_states(nullptr), (PermissionStatus{PermissionState::unknown, PermissionState::unknown}));
  const PermissionStatus status{PermissionState::denied, PermissionState::granted};
  EXPECT_EQ(core::dump_json(permission_status_json(status)), R"({"microphone":"denied","systemAudio":"granted"})");
  struct Case {
    const char* kind;
    PermissionState state;
  };
  // The match is exact and case-sensitive: "Microphone" and the empty kind both fall to system
  // audio, which is granted here, while "microphone" is denied.
  for (const Case& c : {Case{"microphone", PermissionState::denied}, Case{"system-audio", PermissionState::granted},
                        Case{"Microphone", PermissionState::granted}, Case{"", PermissionState::granted}})
    EXPECT_EQ(state_of_kind(status, c.kind), c.state) << c.kind;
  EXPECT_STREQ(permission_state_text(PermissionState::not_asked), "not_asked");
}

}  // namespace
}  // namespace omvi::audio::permissions
