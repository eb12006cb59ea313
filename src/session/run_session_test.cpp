// Run start-up against stand-ins: the credential from the environment, the
// capture each kind asks for, the failures and the slot.
#include "session/run_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "session/session_test_rig.h"
#include "tests/support/eventually.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using testing::Recorded;

class StartSessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("ULMAR_TRANSLATION_KEY", "test-key", 1);
    ::unsetenv("ULMAR_TRANSLATION_TEST");
    stand_ins.install(*services, runtime);
  }
  void TearDown() override {
    // The run's task uses the fixture's services and events, so it is stopped and waited for
    // before the members are destroyed.
    auto stop = runtime.spawn("stop", stop_current_run(*state, core::steady_clock()));
    (void)stop.join_for(60s);
    ::unsetenv("ULMAR_TRANSLATION_KEY");
  }

  // Reads the options from JSON and waits for the answer. A start that never answers fails the
  // test and comes back as the error "no answer", so callers can treat it like any other result.
  Result<void, std::string> start(core::Json opts) {
    auto options = read_start_options(opts);
    EXPECT_TRUE(options) << options.error();
    auto r = testing::start_and_wait(runtime, services, state, events_, std::move(*options));
    EXPECT_TRUE(r) << "the start did not answer";
    return r.value_or(unexpected(std::string("no answer")));
  }
  static core::Json opts(std::string kind, std::string run_id = "r") {
    return {{"kind", kind}, {"runId", run_id}, {"yourLang", "en"}, {"theirLang", "de"}, {"speakForMe", false}};
  }
  std::vector<std::string> states_of(const std::string& run_id) { return testing::states_of(events, run_id); }
  // Empty both when no run is stored and when the lock is taken at that moment, because try_lock
  // doesn't wait.
  std::optional<std::uint64_t> slot_number() {
    auto slot = state->slot->try_lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->number;
  }

  core::Runtime runtime{core::null_log_sink(), {.num_workers = 2, .num_blocking = 2}};
  std::shared_ptr<SessionServices> services = std::make_shared<SessionServices>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<Recorded<core::Json>> events_ = std::make_shared<Recorded<core::Json>>();
  Recorded<core::Json>& events = *events_;
  testing::StandIns stand_ins;
  Recorded<std::string>& lines = stand_ins.lines;
  Recorded<std::string>& starts = stand_ins.starts;
  Recorded<std::string>& playbacks = stand_ins.playbacks;
  testing::LinkFactory& links = stand_ins.links;
  std::optional<std::string>& playback_error = stand_ins.playback_error;
  std::optional<std::string>& tap_error = stand_ins.tap_error;
};

// "ME" shows that kinds are compared exactly: it isn't "me", so it takes the tap, and it isn't
// "call", so no microphone is opened. In the "media" case the refused tap is followed by the full
// capture.
TEST_F(StartSessionTest, EachKindStartsItsCapture) {
  const struct {
    const char* kind;
    std::optional<std::string> tap_error;
    std::vector<std::string> starts;
    std::vector<std::string> lines;
  } cases[] = {
      {"me", std::nullopt, {"full default"}, {}},
      {"call", std::nullopt, {"tap", "mic"}, {"mic: no input device found"}},
      {"ME", std::nullopt, {"tap"}, {}},
      {"media", "process loopback: refused", {"tap", "full default"},
       {"system audio tap: process loopback: refused; falling back to native playback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The recorders are shared by all cases, and each start also stops the run of the case before
    // it, so they are emptied to hold this case's calls only.
    starts.clear();
    lines.clear();
    tap_error = c.tap_error;
    ASSERT_TRUE(start(opts(c.kind)));
    EXPECT_EQ(starts.all(), c.starts);
    auto seen = lines.all();
    ASSERT_EQ(seen.size(), c.lines.size());
    // Only the first 20 characters are compared, for example "mic: no input device", so the
    // wording after that may change freely.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].rfind(c.lines[i].substr(0, 20), 0), 0u) << seen[i];
  }
}

TEST_F(StartSessionTest, TwoQuickStartsLeaveOnlyTheSecondRun) {
  // Started from another thread, so either start may get the lock first. The checks below hold for
  // both orders.
  auto first = std::async(std::launch::async, [this] {
    return testing::start_and_wait(runtime, services, state, events_, *read_start_options(opts("me", "a")));
  });
  ASSERT_TRUE(start(opts("me", "b")));
  // This checks that an answer came, not that the start succeeded.
  ASSERT_TRUE(first.get()) << "the first start did not answer";
  const auto a = states_of("a");
  const auto b = states_of("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Whichever start went second stopped the other's run.
  EXPECT_TRUE(a.back() == "idle" || b.back() == "idle");
  // Both starts succeed and take numbers 0 and 1 in the order they got the lock. The later one
  // stops run 0 before storing itself, which leaves 1 in the slot and 2 as the next number.
  EXPECT_EQ(slot_number(), 1u) << "the second start's run is the one in the slot";
  EXPECT_EQ(state->next_run_number.load(), 2u);
}

TEST_F(StartSessionTest, AFailedStartLeavesNoRunAndTakesNoNumber) {
  ASSERT_TRUE(start(opts("me", "a")));
  ASSERT_EQ(slot_number(), 0u);
  // A file run with no file fails only after playback was started, so this also goes through the
  // path that drops a started playback.
  auto failed = start(opts("file", "f"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kNoFile);
  EXPECT_EQ(states_of("a").back(), "idle") << "the previous run was stopped first";
  EXPECT_EQ(states_of("f"), (std::vector<std::string>{"connecting", "error"}));
  EXPECT_EQ(events.all().back()["message"], kNoFile);
  EXPECT_FALSE(slot_number());
  // Run "a" took 0 and moved the counter to 1; the failed start left it there.
  EXPECT_EQ(state->next_run_number.load(), 1u);

  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"playback error", [&] { playback_error = "no audio output"; }, "couldn't play audio: no audio output"},
      {"no playback", [&] { services->start_playback = nullptr; }, "couldn't play audio: not available yet"},
  };
  // The changes add up from case to case. The playback error is still set in the second one but
  // plays no part, because a missing start_playback is noticed before anything is called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = start(opts("me", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(state->next_run_number.load(), 1u);
  }
}

TEST_F(StartSessionTest, WithoutACredentialTheRunIsADemoWithoutPlayback) {
  ::unsetenv("ULMAR_TRANSLATION_KEY");
  ASSERT_TRUE(start(opts("call", "d")));
  EXPECT_EQ(starts.all(), std::vector<std::string>{"full default"}) << "a demo call uses the full capture";
  EXPECT_EQ(playbacks.size(), 0u);
  // The second state comes from the run's task, which may still be on its way when the start
  // returns, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return states_of("d").size() == 2; }));
  EXPECT_EQ(events.all().back()["demo"], true);
  auto stop = runtime.spawn("stop", stop_current_run(*state, core::steady_clock()));
  // Once the stop has been joined, the last state can be read without waiting.
  ASSERT_TRUE(stop.join_for(60s));
  EXPECT_EQ(states_of("d").back(), "idle");
  EXPECT_EQ(links.count(), 0u) << "a demo run opens no link";
}

TEST_F(StartSessionTest, TheLinkGetsTheLanguagesTheKeyAndTheCleanedHints) {
  auto o = opts("call", "l");
  o["theirLang"] = "auto";
  // Control characters are dropped, runs of spaces become one and the ends are trimmed, which
  // leaves "weekly sync".
  o["context"] = "\x01\x02 weekly  sync ";
  // A null target is accepted: the entry is kept and counts as one glossary term.
  o["glossary"] = {{{"source", "Omvi"}, {"target", nullptr}}};
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(eventually([&] { return links.count() == 1; }));
  // The link is made on a runtime thread, so its recorded parameters are read under the factory's
  // lock.
  std::lock_guard lock(links.mutex);
  const auto& p = links.params.at(0);
  EXPECT_EQ(p.target_language, "en");
  EXPECT_FALSE(p.source_language) << "auto lets the service detect it";
  EXPECT_EQ(p.context, "weekly sync");
  ASSERT_EQ(p.glossary.size(), 1u);
  ASSERT_TRUE(p.credential);
  EXPECT_FALSE(p.test);
}

TEST(StartSessionLanguages, FollowTheKindAndTestMode) {
  StartOptions o;
  o.your_lang = "en";
  o.their_lang = "auto";
  o.kind = "me";
  EXPECT_EQ(run_languages(o, false).target, "auto") << "kind me translates into theirLang";
  EXPECT_EQ(run_languages(o, false).source, "en");
  // The capital letter makes no difference here, since anything but exactly "me" translates into
  // yourLang.
  o.kind = "Call";
  EXPECT_EQ(run_languages(o, false).target, "en");
  EXPECT_FALSE(run_languages(o, false).source);
  ::setenv("ULMAR_TRANSLATION_TEST_TARGET", "fr", 1);
  EXPECT_EQ(run_languages(o, true).target, "fr");
  EXPECT_EQ(run_languages(o, false).target, "en") << "ignored without test mode";
  ::setenv("ULMAR_TRANSLATION_TEST_TARGET", "", 1);
  // An empty variable counts as not set, so the target falls back to yourLang.
  EXPECT_EQ(run_languages(o, true).target, "en");
  ::unsetenv("ULMAR_TRANSLATION_TEST_TARGET");
  for (auto [value, on] : {std::pair<const char*, bool>{"1", true}, {"true", false}, {"0", false}}) {
    ::setenv("ULMAR_TRANSLATION_TEST", value, 1);
    EXPECT_EQ(translation_test_mode(o), on) << value;
  }
  ::unsetenv("ULMAR_TRANSLATION_TEST");
  // The variable is unset by now, so the option alone must turn test mode on.
  o.test_mode = true;
  EXPECT_TRUE(translation_test_mode(o));
}

}  // namespace
}  // namespace omvi::session
