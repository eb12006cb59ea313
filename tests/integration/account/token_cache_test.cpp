// The account credential: access tokens from the web service, the 780 s
// cache on the wall clock, and what each answer does to the account.
#include <gtest/gtest.h>

#include "account/account_credential.h"
#include "tests/integration/account/account_test_support.h"

namespace omvi::account::flow_test {
namespace {

using Token = Result<std::string, CredentialError>;

class TokenCacheTest : public AccountTest {
 protected:
  // Every call builds a new AccountCredential, so a token served twice must come from the cache in
  // the shared state and not from the credential object.
  Token token(bool force = false) { return run(AccountCredential(state).access_token(force)); }
  std::size_t fetches() { return web.count("/api/auth/token"); }
};

TEST_F(TokenCacheTest, ServesTheCachedTokenUntilSecond780AndFetchesOnForce) {
  const Stored session = sign_in_directly();
  wall.set_unix_seconds(kStart);
  auto first = token();
  ASSERT_TRUE(first);
  ASSERT_EQ(fetches(), 1u);
  const auto request = web.requests_to("/api/auth/token").at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("authorization"), "Bearer " + session.session_token);
  EXPECT_EQ(request.header("user-agent"), "omvi/0.1.9 (linux)");
  EXPECT_EQ(request.body, "");

  // A token fetched at S is served while the time is below S + 780. With S = 1900000000, second
  // 1900000779 still gets the cached one and 1900000780 causes a new request.
  wall.set_unix_seconds(kStart + 779);
  EXPECT_EQ(token().value(), *first) << "still cached at S+779";
  EXPECT_EQ(fetches(), 1u);

  wall.set_unix_seconds(kStart + 780);
  auto second = token();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(fetches(), 2u) << "expired at S+780";

  // The wall clock has not moved since the second fetch, so that token is still fresh and only the
  // force flag can cause this request.
  auto forced = token(/*force=*/true);
  ASSERT_TRUE(forced);
  EXPECT_NE(*forced, *second);
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(token().value(), *forced) << "the forced token replaced the cached one";
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(TokenCacheTest, AnswersThatGiveNoTokenLeaveSessionAndCacheAlone) {
  sign_in_directly();
  struct Case {
    omvi::testing::HttpReply reply;
    const char* what;
  };
  // The 500 and 403 answers carry a well-formed token, which shows that the status decides before
  // the body is used.
  const Case cases[] = {
      {{200, {}, R"({"token":42})"}, "number"},
      {{200, {}, R"({})"}, "no token"},
      {{200, {}, R"([])"}, "array"},
      {{200, {}, R"(null)"}, "null"},
      {{200, {}, "not json"}, "not JSON"},
      {{500, {}, R"({"token":"t"})"}, "500"},
      {{403, {}, R"({"token":"t"})"}, "403"},
      {{200, {}, "", "application/json", 0ms, /*drop=*/true}, "connection dropped"},
  };
  for (const auto& c : cases) {
    web.queue_token_reply(c.reply);
    // No failure may fill the cache. If one did, the next turn would be served from it and its
    // queued reply would stay unused.
    auto t = token();
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error(), CredentialError::unavailable) << c.what;
    EXPECT_TRUE(load_stored_session(*store, wall)) << c.what << ": the session stays";
  }
  EXPECT_EQ(analytics->resets(), 0);
  web.queue_token_reply({200, {}, R"({"token":"","other":1})"});
  EXPECT_EQ(token().value(), "") << "the empty token is a token";
  const auto before = fetches();
  EXPECT_EQ(token().value(), "") << "and is cached";
  EXPECT_EQ(fetches(), before);
}

TEST_F(TokenCacheTest, RejectedSessionForgetsTheAccount) {
  sign_in_directly();
  // Caches a token first, so that the later call can show whether the rejection emptied the cache.
  ASSERT_TRUE(token());
  web.queue_token_reply({401, {}, "{}"});
  // Force is needed to reach the queued 401, since an ordinary call would return the cached token.
  auto t = token(/*force=*/true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), CredentialError::signed_out);
  EXPECT_FALSE(stored_text()) << "the stored session is deleted";
  EXPECT_EQ(analytics->resets(), 1) << "the analytics identity is reset";
  const auto before = fetches();
  // Not forced, so a token left in the cache would be returned here instead of the error.
  auto later = token();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), CredentialError::signed_out) << "the cache was emptied too";
  EXPECT_EQ(fetches(), before) << "no request without a session";
}

TEST_F(TokenCacheTest, NoSessionOrAnExpiredOneIsSignedOutWithoutARequest) {
  EXPECT_EQ(token().error(), CredentialError::signed_out);
  // The fake still accepts this session, so only the local expiry test can refuse it. The wall
  // clock stands exactly at kStart, the first second that counts as expired.
  Stored expired{web.add_session({"u", "e"}), kStart, web.base_url(), std::nullopt, std::nullopt};
  ASSERT_TRUE(save_stored_session(*store, expired));
  EXPECT_EQ(token().error(), CredentialError::signed_out) << "expires_at == now is expired";
  EXPECT_EQ(fetches(), 0u);
  EXPECT_TRUE(stored_text()) << "reading leaves the expired entry";
}

TEST_F(TokenCacheTest, SignOutDuringAFetchGivesSignedOutAndCachesNothing) {
  sign_in_directly();
  web.queue_token_reply({200, {}, R"({"token":"late"})", "application/json", 1500ms});
  auto pending = spawn(AccountCredential(state).access_token(false));
  // Makes sure the fetch has already read the old session and sent its request before the account
  // is forgotten.
  ASSERT_TRUE(web.server().wait_requests(1));
  {
    // The caller holds the sign-in lock around forget_account(). The block releases it before the
    // wait below, so the fetch cannot be held up by this thread.
    std::lock_guard lock(state->sign_in_lock);
    ASSERT_TRUE(forget_account(*state));
  }
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  // The server did answer with a usable token, so the error shows that the fetch looks at the
  // account again after the reply.
  auto t = *pending.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), CredentialError::signed_out);
  std::lock_guard lock(state->cache_lock);
  EXPECT_FALSE(state->cache) << "the late token is dropped";
}

TEST_F(TokenCacheTest, ANewSignInDuringAFetchStartsOverWithTheNewSession) {
  sign_in_directly({"old", "old@example.org"});
  web.queue_token_reply({200, {}, R"({"token":"of-the-old-session"})", "application/json", 1500ms});
  auto pending = spawn(AccountCredential(state).access_token(false));
  ASSERT_TRUE(web.server().wait_requests(1));
  const Stored fresh{web.add_session({"new", "new@example.org"}), std::nullopt, web.base_url(), std::nullopt, std::nullopt};
  {
    std::lock_guard lock(state->sign_in_lock);
    // The save is an argument, so the new session is in the keyring before the cache is reset.
    // Both happen under one hold of the lock, and the save's result is passed on to the check.
    ASSERT_TRUE(reset_token_cache(*state, save_stored_session(*store, fresh)));
  }
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto t = *pending.get();
  ASSERT_TRUE(t) << "not stopped as signed out right after a sign-in";
  EXPECT_NE(*t, "of-the-old-session");
  const auto requests = web.requests_to("/api/auth/token");
  // The first request carried the old session and its answer was discarded. The second was made by
  // the same access_token() call, which went round again with the new session.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + fresh.session_token);
}

}  // namespace
}  // namespace omvi::account::flow_test
