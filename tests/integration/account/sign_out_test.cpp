// The account side of sign-out: forgetting under the sign-in lock, the notice
// to the web service, and what it does to a sign-in in progress.
#include <gtest/gtest.h>

#include "account/account_credential.h"
#include "account/sign_out.h"
#include "tests/integration/account/account_test_support.h"

namespace omvi::account::flow_test {
namespace {

class SignOutTest : public AccountTest {
 protected:
  // Forgetting waits on the keyring, so it runs on the blocking threads and not on a worker that
  // coroutines need.
  SignOutLocal forget() { return run(runtime.run_blocking([this] { return forget_on_sign_out(*state); })); }
};

TEST_F(SignOutTest, ForgetsLocallyThenSendsTheNoticeOnce) {
  const Stored s = sign_in_directly();
  // Fills the token cache first. Without this the check for an empty cache below would hold even
  // if sign-out never cleared it.
  ASSERT_TRUE(run(AccountCredential(state).access_token(false)));
  const auto generation = state->sign_in_generation.load();
  auto local = forget();
  EXPECT_TRUE(local.forgotten);
  ASSERT_TRUE(local.session);
  // Raising the generation is what tells a poller from an earlier sign-in that it is out of date.
  EXPECT_EQ(state->sign_in_generation.load(), generation + 1);
  EXPECT_FALSE(stored_text());
  {
    // The block keeps the lock short, so it is free again before the calls that follow.
    std::lock_guard lock(state->cache_lock);
    EXPECT_FALSE(state->cache);
  }
  EXPECT_EQ(analytics->resets(), 1);
  // The keyring entry is gone by now, so the session handed back by forget() is what supplies the
  // token and address for the notice.
  run(send_sign_out_notice(state, *local.session));
  const auto notice = web.requests_to("/api/auth/sign-out");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].method, "POST");
  EXPECT_EQ(notice[0].body, "{}");
  EXPECT_EQ(notice[0].header("authorization"), "Bearer " + s.session_token);
  EXPECT_EQ(notice[0].header("origin"), s.web_url);
  EXPECT_EQ(notice[0].header("content-type"), "application/json");
  EXPECT_EQ(notice[0].header("user-agent"), "omvi/0.1.9 (linux)");
  // The notice also ended the session at the service, not only on this machine.
  EXPECT_FALSE(web.session_valid(s.session_token));

  auto again = forget();
  EXPECT_TRUE(again.forgotten) << "an absent entry counts as deleted";
  EXPECT_FALSE(again.session) << "no notice the second time";
  EXPECT_EQ(run(AccountCredential(state).access_token(false)).error(), CredentialError::signed_out);
}

TEST_F(SignOutTest, TheNoticeOutcomeIsIgnored) {
  const Stored s = sign_in_directly();
  // Replaces the fake's own handler, first with a server error and then with a dropped connection.
  // Both calls must simply finish.
  web.server().route("POST", "/api/auth/sign-out",
                     [](const omvi::testing::RecordedRequest&) { return omvi::testing::HttpReply{500, {}, "boom"}; });
  run(send_sign_out_notice(state, s));
  web.server().route("POST", "/api/auth/sign-out", [](const omvi::testing::RecordedRequest&) {
    return omvi::testing::HttpReply{200, {}, "", "application/json", 0ms, /*drop=*/true};
  });
  run(send_sign_out_notice(state, s));
  // Two calls made two requests, so a failed notice is not sent again.
  EXPECT_EQ(web.count("/api/auth/sign-out"), 2u);
}

}  // namespace
}  // namespace omvi::account::flow_test
