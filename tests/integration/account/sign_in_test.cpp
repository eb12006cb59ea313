// Device-code sign-in against the fake web account service: the code
// request's errors, the poller's outcomes on a hand-moved clock, and the
// generation rules (cancel, a newer attempt).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "account/account_status.h"
#include "tests/integration/account/account_test_support.h"

namespace omvi::account::flow_test {
namespace {

using omvi::testing::HttpReply;
using Started = Result<core::Json, std::string>;

class SignInTest : public AccountTest {
 protected:
  // Returns when the code request has been answered. The poller goes on by itself on the runtime,
  // so a test drives it through the clock.
  Started start() { return run(auth_start(state, events)); }
  // Waits for the poller's n-th sleep (in all) and lets it pass.
  void pass_sleep(std::size_t n, std::chrono::seconds d) {
    // Advancing before the sleep has begun would move the time too early: the poller would then
    // count its full interval from the later time and never wake. The count runs over the whole
    // test, so loops must carry n on from one attempt to the next.
    ASSERT_TRUE(clock.wait_sleeps(n)) << "sleep " << n;
    clock.advance(d);
  }
};

TEST_F(SignInTest, ApprovedAfterTwoPendingPollsStoresTheSessionAndReportsOnce) {
  // Replaces the plan request with a fixed answer. Its 30.0 comes back as minutesLeft in the
  // approved status below.
  state->fetch_plan = [](std::optional<std::string>, std::shared_ptr<Credential>)
      -> boost::asio::awaitable<std::optional<AccountPlan>> { co_return AccountPlan{"pro", 0, 60.0, 30.0, {}}; };
  web.approve_after(2, {"u7", "seven@example.org"});
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const std::string page = web.base_url() + "/device?code=CODE-1";
  EXPECT_EQ(core::dump_json(*started), R"({"userCode":"CODE-1","verificationUri":")" + page + R"(","expiresIn":900})");
  EXPECT_EQ(events->opened(), std::vector<std::string>{page});
  EXPECT_EQ(web.count("/api/auth/device/token"), 0u) << "the first poll waits one interval";

  // Two polls are answered as pending and the third as approved. Each follows its own 5 s sleep,
  // so three sleeps have to pass.
  for (std::size_t n = 1; n <= 3; ++n) pass_sleep(n, 5s);
  ASSERT_TRUE(events->wait_statuses(1));
  // wait_statuses() is content with one or more, so the exact count is checked separately.
  ASSERT_EQ(events->statuses().size(), 1u);
  EXPECT_EQ(core::dump_json(events->statuses()[0]),
            R"({"state":"approved","email":"seven@example.org","minutesLeft":30.0})");

  const auto code_request = web.requests_to("/api/auth/device/code").at(0);
  EXPECT_EQ(code_request.body, R"({"client_id":"omvi-desktop"})");
  EXPECT_EQ(code_request.header("content-type"), "application/json");
  EXPECT_EQ(code_request.header("user-agent"), "omvi/0.1.9 (linux)");
  const auto polls = web.requests_to("/api/auth/device/token");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].body,
            R"({"client_id":"omvi-desktop","device_code":"device-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");

  // Reads the keyring entry itself, so this shows what was stored and not what the state holds in
  // memory.
  auto stored = load_stored_session(*store, wall);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(web.session_valid(stored->session_token));
  EXPECT_EQ(stored->web_url, web.base_url());
  EXPECT_EQ(stored->expires_at, std::nullopt);
  EXPECT_EQ(stored->email, "seven@example.org") << "written back by the refresh";
  EXPECT_EQ(stored->user_id, "u7");
}

// The real keyring for reading and clearing, but every save is refused (the
// keyring daemon cannot be made to refuse one write on request).
class RefusingSaves final : public CredentialStore {
 public:
  explicit RefusingSaves(std::shared_ptr<CredentialStore> real) : real_(std::move(real)) {}
  Result<std::optional<std::string>, std::string> load(std::chrono::milliseconds t) override { return real_->load(t); }
  // Fails without touching the real entry. The text returned here reappears after the fixed prefix
  // in the error status the page receives.
  Result<void, std::string> store(const std::string&, std::chrono::milliseconds) override {
    return unexpected(std::string("the collection is locked"));
  }
  Result<void, std::string> clear(std::chrono::milliseconds t) override { return real_->clear(t); }

 private:
  std::shared_ptr<CredentialStore> real_;
};

TEST_F(SignInTest, AnApprovalThatCannotBeSavedReportsTheKeyringsErrorAndStaysSignedOut) {
  // Only the state sees the refusing store. The fixture's own pointer still leads to the real one,
  // so the later load looks at the true entry.
  state->store = std::make_shared<RefusingSaves>(store);
  web.approve_after(1, {"u7", "seven@example.org"});
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // One pending poll and one approved poll, so two sleeps.
  for (std::size_t n = 1; n <= 2; ++n) pass_sleep(n, 5s);
  ASSERT_TRUE(events->wait_statuses(1));
  ASSERT_EQ(events->statuses().size(), 1u);
  EXPECT_EQ(core::dump_json(events->statuses()[0]),
            R"({"state":"error","message":"Couldn't save the sign-in to the keychain: the collection is locked"})");
  EXPECT_FALSE(load_stored_session(*store, wall));
  EXPECT_FALSE(run(refresh_account(state, std::nullopt)).signed_in);
  EXPECT_TRUE(analytics->identified().empty()) << "nobody is identified";
}

TEST_F(SignInTest, PollOutcomes) {
  struct Case {
    HttpReply reply;
    const char* status;
  };
  // A description is shown as it came, even when empty, and the general text is used only when
  // there is none. With status 200 the body's error field is not consulted:
  // "authorization_pending" there ends the attempt where a 400 would keep the poller going.
  const Case cases[] = {
      {{400, {}, R"({"error":"access_denied"})"}, R"({"state":"denied"})"},
      {{400, {}, R"({"error":"expired_token"})"}, R"({"state":"expired"})"},
      {{400, {}, R"({"error":"invalid_grant","error_description":""})"}, R"({"state":"error","message":""})"},
      {{400, {}, R"({"error":"invalid_grant","error_description":"Code used"})"}, R"({"state":"error","message":"Code used"})"},
      {{400, {}, R"({"error":"weird"})"}, R"({"state":"error","message":"Sign-in failed"})"},
      {{500, {}, "not json"}, R"({"state":"error","message":"Sign-in failed"})"},
      {{200, {}, "not json"}, R"({"state":"error","message":"Sign-in was approved but no session came back"})"},
      {{200, {}, R"({"error":"authorization_pending"})"},
       R"({"state":"error","message":"Sign-in was approved but no session came back"})"},
      {{200, {}, R"({"access_token":7})"}, R"({"state":"error","message":"Sign-in was approved but no session came back"})"},
  };
  // Each case ends after one sleep and one status, so the same running number serves for both
  // waits.
  std::size_t n = 0;
  for (const auto& c : cases) {
    web.queue_device_token_reply(c.reply);
    ASSERT_TRUE(start());
    pass_sleep(++n, 5s);
    ASSERT_TRUE(events->wait_statuses(n)) << c.status;
    // The earlier cases' statuses are still in the list. This case's is the last one, since every
    // earlier poller has already finished.
    EXPECT_EQ(core::dump_json(events->statuses().back()), c.status);
  }
  EXPECT_FALSE(stored_text()) << "no outcome here stores a session";
}

TEST_F(SignInTest, SessionLifetimeComesFromTheTokenAnswer) {
  struct Case {
    const char* body_tail;
    std::optional<std::uint64_t> expires_at;
  };
  // The wall clock stands at kStart, so 3600 gives 1900000000 + 3600 = 1900003600. A fraction or a
  // negative number does not fail the sign-in, it only leaves the session without an expiry. The
  // last value is the largest 64-bit number: adding kStart would wrap round to 1899999999, a
  // second already past, so the sum is held at the maximum.
  const Case cases[] = {
      {R"(,"expires_in":3600})", kStart + 3600},
      {R"(,"expires_in":1.5})", std::nullopt},
      {R"(,"expires_in":-1})", std::nullopt},
      {R"(})", std::nullopt},
      {R"(,"expires_in":18446744073709551615})", 18446744073709551615ull},  // saturates
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string token = web.add_session({"u", "e@example.org"});
    // The tail completes the JSON object: it either adds a field after the token or, in the fourth
    // case, is just the closing brace.
    web.queue_device_token_reply({200, {}, R"({"access_token":")" + token + "\"" + c.body_tail});
    ASSERT_TRUE(start());
    pass_sleep(++n, 5s);
    ASSERT_TRUE(events->wait_statuses(n));
    EXPECT_EQ(events->statuses().back()["state"], "approved");
    // parse_stored() takes no clock, so the entry is examined as written, whatever its expiry.
    auto stored = parse_stored(stored_text().value_or(""));
    ASSERT_TRUE(stored) << c.body_tail;
    EXPECT_EQ(stored->session_token, token);
    EXPECT_EQ(stored->expires_at, c.expires_at) << c.body_tail;
  }
}

TEST_F(SignInTest, CodeLifetimeZeroExpiresWithoutAsking) {
  web.set_code_options({.expires_in = 0, .interval = 0});
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["expiresIn"], 0);
  // The clock is never advanced in this test, so the status has to come without any sleep: the
  // lifetime is tested before the first wait.
  ASSERT_TRUE(events->wait_statuses(1));
  EXPECT_EQ(core::dump_json(events->statuses()[0]), R"({"state":"expired"})");
  EXPECT_EQ(web.count("/api/auth/device/token"), 0u);
  EXPECT_EQ(clock.sleeps(), 0u);
}

TEST_F(SignInTest, SlowDownAddsFiveSecondsEachTimeAndIntervalZeroMeansFive) {
  web.set_code_options({.expires_in = 900, .interval = 0});
  // Only two slow_down replies are queued. The third poll gets the fake's own answer for a code
  // nobody has approved, which leaves the interval as it is.
  web.queue_device_token_reply({400, {}, R"({"error":"slow_down"})"});
  web.queue_device_token_reply({400, {}, R"({"error":"slow_down"})"});
  ASSERT_TRUE(start());
  ASSERT_TRUE(clock.wait_sleeps(1));
  // Each interval is tested from both sides: one second short of its end the sleep must still be
  // pending, and the last second must release it. Here that is 4 + 1 = 5 s, then 9 + 1 = 10 s,
  // then 14 + 1 = 15 s.
  clock.advance(4s);
  EXPECT_EQ(clock.pending(), 1u) << "interval 0 means 5 s";
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_sleeps(2));  // after the first slow_down: 10 s
  clock.advance(9s);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_sleeps(3));  // after the second: 15 s
  for (int i = 0; i < 14; ++i) clock.advance(1s);
  EXPECT_EQ(clock.pending(), 1u);
  // Two polls so far, at 5 s and 15 s. The third is due at 30 s, well within the code's 900 s.
  EXPECT_EQ(web.count("/api/auth/device/token"), 2u);
  clock.advance(1s);
  // The fourth sleep begins only after the third poll has been answered, so the request count is
  // settled once this wait returns.
  ASSERT_TRUE(clock.wait_sleeps(4));
  EXPECT_EQ(web.count("/api/auth/device/token"), 3u);
  ASSERT_TRUE(clock.wait_sleeps(4));
  // Had the interval fallen back to 5 or 10 s after an ordinary pending answer, 14 s would have
  // ended this sleep.
  clock.advance(14s);
  EXPECT_EQ(clock.pending(), 1u) << "the longer interval lasts";
  EXPECT_TRUE(events->statuses().empty());
}

TEST_F(SignInTest, ANewerAttemptSilencesTheFirstPoller) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(start());
  // Both pollers must be asleep before the clock moves, so that the one advance below wakes the
  // two of them.
  ASSERT_TRUE(clock.wait_sleeps(2));
  // Both codes are approved, so the first poller would sign in u1 if it asked. Its silence can
  // then only come from being out of date.
  web.approve(web.device_code(1).value(), {"u1", "one@example.org"});
  web.approve(web.device_code(2).value(), {"u2", "two@example.org"});
  clock.advance(5s);
  ASSERT_TRUE(events->wait_statuses(1));
  const auto polls = web.requests_to("/api/auth/device/token");
  ASSERT_EQ(polls.size(), 1u) << "the stale poller does not ask";
  EXPECT_NE(polls[0].body.find("device-2"), std::string::npos) << polls[0].body;
  EXPECT_EQ(events->statuses().size(), 1u);
  EXPECT_EQ(events->statuses()[0]["email"], "two@example.org");
}

TEST_F(SignInTest, CancelWhilePollingReportsNothingEvenAfterApproval) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(clock.wait_sleeps(1));
  auth_cancel(*state);
  // The code is approved after the cancel, so a poll would succeed and store a session. The checks
  // below show that none was made.
  web.approve(web.device_code(1).value(), {"u1", "one@example.org"});
  clock.advance(5s);
  // The sleep has ended; the poller stops at its generation test.
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(web.count("/api/auth/device/token"), 0u);
  EXPECT_TRUE(events->statuses().empty());
  EXPECT_FALSE(stored_text());
}

TEST_F(SignInTest, CancelDuringTheCodeRequestFailsTheStart) {
  // The reply is held back for 1500 ms, which leaves time to cancel while the request is under
  // way.
  web.queue_code_reply({200, {}, R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v"})",
                        "application/json", 1500ms});
  // start() would block until the answer came, so the coroutine is spawned and the test thread
  // stays free to cancel it.
  auto pending = spawn(auth_start(state, events));
  // Waits until the server has the request. Cancelling earlier could come before the attempt had
  // begun, and that is a different case.
  ASSERT_TRUE(web.server().wait_requests(1));
  auth_cancel(*state);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  // The outer optional comes from the fixture's wrap() and is filled when the coroutine returns.
  // The inner result carries the sign-in error.
  auto result = *pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Sign-in was canceled.");
  EXPECT_TRUE(events->opened().empty()) << "the browser is not opened";
  EXPECT_EQ(clock.sleeps(), 0u) << "no poller";
}

TEST_F(SignInTest, CodeRequestErrors) {
  struct Case {
    HttpReply reply;
    const char* error;
  };
  const std::string kUnusable = "Omvi sent an unusable sign-in code";
  // invalid_client has its own text and ignores the description, while other errors show theirs,
  // even an empty one. A 200 answer is refused as a whole for a missing field, a repeated key or a
  // bad number. So expires_in 1.5 fails the start here, whereas in the token answer it only means
  // no expiry.
  const Case cases[] = {
      {{400, {}, R"({"error":"invalid_client","error_description":"ignored"})"}, "Sign-in isn't set up for this version of Omvi"},
      {{400, {}, R"({"error":"x","error_description":"Nope"})"}, "Nope"},
      {{400, {}, R"({"error_description":""})"}, ""},
      {{503, {}, "oops"}, "Couldn't start sign-in"},
      {{200, {}, "garbage"}, "Omvi sent an unusable sign-in code"},
      {{200, {}, R"({"device_code":"d","user_code":"u"})"}, "Omvi sent an unusable sign-in code"},
      {{200, {}, R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})"}, "Omvi sent an unusable sign-in code"},
      {{200, {}, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1.5})"}, "Omvi sent an unusable sign-in code"},
      {{200, {}, R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"v"})"}, "Omvi sent an unusable sign-in code"},
      {{200, {}, "", "application/json", 0ms, /*drop=*/true}, "Couldn't reach Omvi, check your connection"},
  };
  for (const auto& c : cases) {
    web.queue_code_reply(c.reply);
    auto result = start();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(events->opened().empty());
  // A failed start leaves nothing behind: no page is opened and no poller sleeps on the clock.
  EXPECT_EQ(clock.sleeps(), 0u);
}

TEST_F(SignInTest, WebAddressChoiceAndSafety) {
  // A trailing slash is kept: the request goes to "//api/auth/device/code".
  ::setenv("OMVI_WEB_URL", (web.base_url() + "/").c_str(), 1);
  // The server was reached and refused the unknown path, so the text is the one for a failed
  // request, not the one for a lost connection.
  EXPECT_EQ(start().error(), "Couldn't start sign-in");
  EXPECT_EQ(web.server().requests().back().target, "//api/auth/device/code");

  // The device code yields a session: no plain http beyond this machine.
  const auto before = web.server().requests().size();
  ::setenv("OMVI_WEB_URL", "http://omvi.invalid", 1);
  // The .invalid domain is reserved and never resolves, so this address cannot lead to a real
  // host.
  EXPECT_EQ(start().error(), "Couldn't reach Omvi, check your connection");
  EXPECT_EQ(web.server().requests().size(), before);

  // A verification address that is not a web address is shown, not opened.
  ::setenv("OMVI_WEB_URL", web.base_url().c_str(), 1);
  web.queue_code_reply({200, {}, R"({"device_code":"d","user_code":"U","verification_uri":"file:///etc/passwd"})"});
  auto started = start();
  ASSERT_TRUE(started);
  // The start still succeeds, and the page receives the address unchanged for display.
  EXPECT_EQ((*started)["verificationUri"], "file:///etc/passwd");
  EXPECT_TRUE(events->opened().empty());
}

}  // namespace
}  // namespace omvi::account::flow_test
