// The credential step of a live run's start on the test services' real
// keyring (gnome-keyring's Secret Service on the private bus): a key, a
// stored sign-in, neither, and a keyring that stops answering. The run's
// other neighbours are stand-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "account/account_credential.h"
#include "account/key_credential.h"
#include "account/stored_session.h"
#include "core/async_test_support.h"
#include "platform/secret/secret_credential_store.h"
#include "session/run_session.h"
#include "session/session_test_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/stopped_keyring.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using testing::Recorded;

// Drives the choice of a run's credential, and whole starts that depend on it, through a
// credential store that belongs to this test process. A test sets up the key in the environment,
// the sign-in in `store` and the account in `services`, then calls pick() for the credential alone
// or start() for a complete run. What the run reports collects in `events`, and what it asks of
// its neighbours collects in `stand_ins`. These must be set before pick() or start(), since the
// choice is made during that call. SetUp and TearDown both empty the store and the key, so that no
// test inherits another's sign-in.
constexpr std::uint64_t kFarFuture = 4102444800;  // 2100-01-01

enum class Stored { none, live, expired };
// `signed_out` and `demo` differ in the pointer: the first is a credential that exists but yields
// no token, the second is no credential at all.
enum class Expect { key, account, signed_out, demo };

class SessionKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so nothing is tried without a bus.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the test services (scripts/services.sh)";
    ::unsetenv("ULMAR_TRANSLATION_KEY");
    ::unsetenv("ULMAR_TRANSLATION_TEST");
    stand_ins.install(*services, runtime);
    services->credentials = store;
    // Besides removing leftovers, this shows that the keyring answers before a test relies on it.
    ASSERT_TRUE(store->clear(account::kCredentialTimeout));
  }
  void TearDown() override {
    // Runs also after a test that gave up half-way, so a run may still be going or there may be
    // none. The result is ignored for that reason, and the wait is bounded.
    auto stop = runtime.spawn("stop", stop_current_run(*state, core::steady_clock()));
    (void)stop.join_for(60s);
    (void)store->clear(account::kCredentialTimeout);
    ::unsetenv("ULMAR_TRANSLATION_KEY");
  }

  void store_sign_in(Stored stored) {
    if (stored == Stored::none) {
      ASSERT_TRUE(store->clear(account::kCredentialTimeout));
      return;
    }
    // Both values count seconds since 1970, so 1000 is about 17 minutes into that year and long
    // past.
    const std::uint64_t expires = stored == Stored::live ? kFarFuture : 1000;
    ASSERT_TRUE(account::save_stored_session(
        *store, account::Stored{"session-token", expires, "http://127.0.0.1:9", std::nullopt, std::nullopt}));
  }

  // Folds two failures into one result: the outer one says whether the start answered at all, the
  // inner one is the start's own. Without an answer the caller gets the error "no answer", so one
  // ASSERT_TRUE(start(...)) covers both. EXPECT is used because ASSERT cannot leave a function
  // that returns a value.
  Result<void, std::string> start(const std::string& kind, const std::string& run_id) {
    core::Json o{{"kind", kind}, {"runId", run_id}, {"yourLang", "en"}, {"theirLang", "de"}, {"speakForMe", false}};
    auto options = read_start_options(o);
    EXPECT_TRUE(options) << options.error();
    auto r = testing::start_and_wait(runtime, services, state, events, std::move(*options));
    EXPECT_TRUE(r) << "the start did not answer";
    return r.value_or(unexpected(std::string("no answer")));
  }

  // Blocks the test thread while the choice runs on the runtime's executor. A null result means a
  // demo run.
  std::shared_ptr<account::Credential> pick() {
    auto pick = pick_run_credential(services);
    return core::testing::run_on(runtime.executor(), std::move(pick), 60s);
  }

  std::vector<std::string> states(const std::string& run_id) { return testing::states_of(*events, run_id); }

  // Unlike the stop in TearDown, this one must finish in time. Tests call it before they look for
  // the closing "idle".
  void stop_run() {
    auto stop = runtime.spawn("stop", stop_current_run(*state, core::steady_clock()));
    ASSERT_TRUE(stop.join_for(60s));
  }

  // Declared first and so destroyed last: the members below are gone before the runtime is.
  core::Runtime runtime{core::null_log_sink(), {.num_workers = 2, .num_blocking = 2}};
  // The process id in the name keeps test processes that share a keyring out of each other's
  // entries.
  std::shared_ptr<account::CredentialStore> store = platform::secret::make_secret_credential_store(
      "com.ulmar.omvi.test-session-" + std::to_string(::getpid()));
  std::shared_ptr<SessionServices> services = std::make_shared<SessionServices>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<Recorded<core::Json>> events = std::make_shared<Recorded<core::Json>>();
  testing::StandIns stand_ins;
};

// Which credential each combination of key, stored sign-in and running
// account gives, read from the real keyring.
TEST_F(SessionKeyringTest, TheCredentialFollowsTheKeyAndTheStoredSignIn) {
  const struct {
    const char* name;
    bool key;
    Stored stored;
    bool account;
    Expect expect;
  } cases[] = {
      {"key alone", true, Stored::none, true, Expect::key},
      {"the key wins over a stored sign-in", true, Stored::live, true, Expect::key},
      {"a stored sign-in", false, Stored::live, true, Expect::account},
      {"a stored sign-in without a running account", false, Stored::live, false, Expect::signed_out},
      {"an expired sign-in counts as none", false, Stored::expired, true, Expect::demo},
      {"neither", false, Stored::none, true, Expect::demo},
  };
  // One account serves all the cases; a case without a running account only leaves it out of
  // `services`.
  auto account = std::make_shared<account::AccountState>(store, runtime, core::null_log_sink());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      ::setenv("ULMAR_TRANSLATION_KEY", "the-key", 1);
    } else {
      ::unsetenv("ULMAR_TRANSLATION_KEY");
    }
    // Replaces what the previous case left in the store; for `none` it clears it.
    store_sign_in(c.stored);
    services->account = c.account ? account : nullptr;
    auto credential = pick();
    switch (c.expect) {
      case Expect::key: {
        // The cast also gives null for a missing credential, so this covers both a wrong kind and
        // none.
        ASSERT_TRUE(dynamic_cast<account::KeyCredential*>(credential.get()));
        auto token = core::testing::run_on(runtime.executor(), credential->access_token(false), 60s);
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, "the-key");
        break;
      }
      case Expect::account:
        EXPECT_TRUE(dynamic_cast<account::AccountCredential*>(credential.get()));
        break;
      case Expect::signed_out: {
        // A live sign-in without an account is not treated as a demo: the credential is there, and
        // only asking it for a token fails.
        ASSERT_TRUE(credential);
        auto token = core::testing::run_on(runtime.executor(), credential->access_token(false), 60s);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), account::CredentialError::signed_out);
        break;
      }
      case Expect::demo:
        EXPECT_FALSE(credential);
        break;
    }
  }
}

TEST_F(SessionKeyringTest, AStoredSignInStartsARealRun) {
  services->account = std::make_shared<account::AccountState>(store, runtime, core::null_log_sink());
  store_sign_in(Stored::live);
  ASSERT_TRUE(start("me", "s"));
  ASSERT_TRUE(eventually([&] { return stand_ins.links.count() == 1; }));
  {
    // The link's parameters are recorded from the run's side, so they are read under the lock,
    // which the block gives back before the run is stopped.
    std::lock_guard lock(stand_ins.links.mutex);
    EXPECT_TRUE(dynamic_cast<account::AccountCredential*>(stand_ins.links.params.at(0).credential.get()));
  }
  EXPECT_EQ(stand_ins.playbacks.size(), 1u) << "a real run starts playback";
  stop_run();
  // The list is exact: unlike the demo run, this one never reports "live" here.
  EXPECT_EQ(states("s"), (std::vector<std::string>{"connecting", "idle"}));
}

TEST_F(SessionKeyringTest, NeitherKeyNorSignInGivesADemoRun) {
  ASSERT_TRUE(start("me", "d"));
  ASSERT_TRUE(eventually([&] { return states("d").size() == 2; }));
  // Taken before any frame is fed, because level events go to the same list and would then come
  // last.
  const auto live = events->all().back();
  EXPECT_EQ(live["state"], "live");
  EXPECT_EQ(live["demo"], true);
  EXPECT_EQ(stand_ins.playbacks.size(), 0u);
  EXPECT_EQ(stand_ins.links.count(), 0u);

  // The demo run shows the microphone's level.
  ASSERT_EQ(stand_ins.feeds.size(), 1u);
  auto block = [](float v) { return std::make_shared<const std::vector<float>>(480, v); };
  const auto has_mic_level = [&] {
    for (const auto& p : events->all())
      if (p["type"] == "levels" && p["mic"].get<double>() > 0) return true;
    return false;
  };
  // Each poll sends another frame, so one that the channel refuses costs only a further try.
  ASSERT_TRUE(eventually([&] {
    (void)stand_ins.feeds[0].try_send(audio::capture::FrameEvent{block(0.3f), block(0.f), std::nullopt});
    return has_mic_level();
  }));
  stop_run();
  EXPECT_EQ(states("d").back(), "idle");
}

// A keyring that stops answering: reading a stored sign-in gives none once
// the store's time-out has passed, so the start goes on as a demo run rather
// than hanging; a key never waits on the keyring at all.
TEST_F(SessionKeyringTest, AKeyringThatDoesNotAnswerGivesADemoRunAndAKeyDoesNotWaitForIt) {
  services->account = std::make_shared<account::AccountState>(store, runtime, core::null_log_sink());
  // Must come before the keyring is stopped, since saving needs its answer. With a live sign-in
  // and a running account in place, the demo run below can only come from the failed read.
  store_sign_in(Stored::live);
  const pid_t pid = omvi::testing::services_keyring_pid();
  ASSERT_GT(pid, 0) << "needs the test services' keyring (scripts/services.sh)";
  {
    // Holds the keyring stopped until the end of the block; the last check needs it running again.
    omvi::testing::StoppedDaemon stopped(pid);
    ASSERT_TRUE(stopped.stopped());

    ::setenv("ULMAR_TRANSLATION_KEY", "the-key", 1);
    auto credential = pick();
    EXPECT_TRUE(dynamic_cast<account::KeyCredential*>(credential.get())) << "the key is read without the keyring";
    ::unsetenv("ULMAR_TRANSLATION_KEY");

    ASSERT_TRUE(start("me", "k"));
    // Read without polling: both states must already be there when the start answers.
    const auto seen = states("k");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "live");
    EXPECT_EQ(events->all().back()["demo"], true);
    EXPECT_EQ(stand_ins.links.count(), 0u);
    // Still inside the block, so the stop too has to manage without the keyring.
    stop_run();
  }
  // Once the keyring answers again the stored sign-in counts again.
  auto credential = pick();
  EXPECT_TRUE(dynamic_cast<account::AccountCredential*>(credential.get()));
}

}  // namespace
}  // namespace omvi::session
