// Session creation and the account request against the local fake service
// over real loopback sockets; the pauses between attempts run on a manual
// clock that the tests move only once the creation waits on it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/async_test_support.h"
#include "tests/integration/translation/test_credential.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/support/eventually.h"
#include "translation/account_usage.h"
#include "translation/session_creation.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranslationService;
using testing::HttpReply;
using test::ScriptedCredential;

// The creation runs on the worker threads while the test thread plays both the service and the
// clock. A test queues replies, calls start(), waits in expect_waiting_after() until the creation
// sleeps, advances the clock, and reads the future at the end.
class CreateSessionTest : public ::testing::Test {
 protected:
  // Without a credential of its own, a test gets one whose first and refreshed tokens are both
  // "test-key", the token the fake service accepts, so authorization plays no part in its result.
  TranslationParams params(std::string base, std::shared_ptr<account::Credential> credential = nullptr) {
    TranslationParams p;
    p.base_url = std::move(base);
    p.target_language = "de";
    p.credential = credential ? credential : std::make_shared<ScriptedCredential>("test-key", "test-key");
    return p;
  }

  // co_spawn needs a default-constructible result.
  static boost::asio::awaitable<std::optional<Result<SessionInfo, ApiError>>> creation(const ServiceHttp& http,
                                                                                      const TranslationParams& p) {
    // Both parameters are references that the suspended coroutine keeps using, so the caller must
    // keep the objects alive until the result is there.
    co_return co_await create_session(http, p);
  }

  std::future<std::optional<Result<SessionInfo, ApiError>>> start(TranslationParams p) {
    // Kept in the fixture because creation() holds only a reference to it. A second start() before
    // the first has finished would replace the parameters under the running creation.
    params_ = std::move(p);
    return boost::asio::co_spawn(workers_.get_executor(), creation(http_, params_), boost::asio::use_future);
  }

  // For creations that should end without a pause: nothing here moves the manual clock, so one
  // that goes to sleep runs into the 20 s of real time and throws.
  Result<SessionInfo, ApiError> create(TranslationParams p) {
    auto f = start(std::move(p));
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("creation did not finish");
    return *f.get();
  }

  // Requests from here on count (the start of one case of a table).
  void mark() { base_ = service_.server().requests().size(); }

  // A request without the header yields an empty string instead of being skipped, so position i
  // still means the i-th request since mark().
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto all = service_.server().requests();
    for (std::size_t i = base_; i < all.size(); ++i) out.push_back(all[i].header("idempotency-key").value_or(""));
    return out;
  }

  std::size_t requests() { return service_.server().requests().size() - base_; }

  // Waits until the creation sleeps on the clock for `pause` from now, with
  // `count` requests made. The clock stands while the creation works, so its
  // next pause starts now. (Counting any sleep would also count the one just
  // ended, whose registration lives until its coroutine has resumed.)
  void expect_waiting_after(std::size_t count, std::chrono::milliseconds pause) {
    const auto wake_at = clock_.now() + pause;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(testing::eventually([&] { return clock_.waiters_until(wake_at) == 1; }, 20s));
    // Read only once the creation is asleep, when it can't be in the middle of sending another
    // request.
    EXPECT_EQ(requests(), count);
  }

  FakeTranslationService service_;
  boost::asio::thread_pool workers_{2};
  boost::asio::thread_pool blocking_{4};
  net::HttpClient client_;
  core::ManualClock clock_;
  // Built from the client, the blocking pool and the clock, so it has to be declared after them:
  // members are initialized in declaration order.
  ServiceHttp http_{client_, blocking_.get_executor(), clock_};
  TranslationParams params_;
  // Zero counts from the start of the test, which suits tests that never call mark().
  std::size_t base_ = 0;
};

// Retry-After values of 2, 0 and 45 give pauses of 2, 1 and 30 s: a zero is raised to one second
// and a long wait is cut to thirty. The fourth request finds no queued reply and gets the
// service's normal session.
TEST_F(CreateSessionTest, ThreeRateLimitsThenSuccessUnderOneKey) {
  for (const char* wait : {"2", "0", "45"}) {
    service_.queue_create_reply(HttpReply{429, {{"Retry-After", wait}}, R"({"error":{"code":"rate_limited"}})"});
  }
  auto done = start(params(service_.base_url()));
  // The first element fixes the pair type for the braced ones after it; each holds the requests
  // made so far and the pause expected next.
  for (auto [count, wait] : {std::pair{1u, 2s}, {2u, 1s}, {3u, 30s}}) {
    expect_waiting_after(count, wait);
    clock_.advance(wait - 1ms);
    EXPECT_EQ(requests(), count) << "the retry-after is waited out in full";
    clock_.advance(1ms);
  }
  // Bounded, so that a creation that hangs fails the test here instead of blocking it in get().
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto session = (*done.get());
  ASSERT_TRUE(session) << session.error().code;
  EXPECT_EQ(session->id, "sess_1");
  auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].size(), 37u);
  for (const auto& key : k) EXPECT_EQ(key, k[0]);
}

// Rate limits allow four attempts, hence three pauses. Only four refusals are queued, so a fifth
// attempt would succeed and show up as a missing error.
TEST_F(CreateSessionTest, FourthRateLimitIsReturned) {
  for (int i = 0; i < 4; ++i) {
    service_.queue_create_reply(HttpReply{429, {{"Retry-After", "1"}}, R"({"error":{"code":"rate_limited"}})"});
  }
  auto done = start(params(service_.base_url()));
  for (std::size_t count = 1; count <= 3; ++count) {
    expect_waiting_after(count, 1s);
    clock_.advance(1s);
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ((*done.get()).error().code, "rate_limited");
  EXPECT_EQ(requests(), 4u);
}

// These failures get three attempts, one fewer than rate limits, with fixed pauses of 500 ms and 1
// s. The clock runs on from case to case, which is harmless because each pause is measured from
// the current time.
TEST_F(CreateSessionTest, RetriedAnswersPauseHalfASecondThenASecond) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* code;
  } cases[] = {
      {"503", HttpReply{503, {}, R"({"error":{"code":"service_unavailable"}})"}, "service_unavailable"},
      {"409 key in use", HttpReply{409, {}, R"({"error":{"code":"idempotency_key_in_use"}})"}, "idempotency_key_in_use"},
      {"no answer", HttpReply{200, {}, "", "application/json", 0ms, /*drop=*/true}, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    // Exactly one reply per attempt: one left over would be served to the next case.
    for (int i = 0; i < 3; ++i) service_.queue_create_reply(c.reply);
    auto done = start(params(service_.base_url()));
    expect_waiting_after(1, 500ms);
    clock_.advance(499ms);
    EXPECT_EQ(requests(), 1u);
    clock_.advance(1ms);
    expect_waiting_after(2, 1s);
    clock_.advance(999ms);
    EXPECT_EQ(requests(), 2u);
    clock_.advance(1ms);
    // The clock isn't moved after the third request, so its failure has to come back without
    // another pause.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = (*done.get());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(requests(), 3u);
    auto k = keys();
    EXPECT_TRUE(k[0] == k[1] && k[1] == k[2]);
  }
}

TEST_F(CreateSessionTest, RetriedFailureThenSuccess) {
  service_.queue_create_reply(HttpReply{503, {}, R"({"error":{"code":"service_unavailable"}})"});
  auto done = start(params(service_.base_url()));
  expect_waiting_after(1, 500ms);
  clock_.advance(500ms);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE((*done.get()));
}

TEST_F(CreateSessionTest, RefreshesTheTokenOnceAfter401WithinOneAttempt) {
  // The first token is refused with 401 and the refresh supplies the one the service accepts.
  auto credential = std::make_shared<ScriptedCredential>("stale", "test-key");
  auto session = create(params(service_.base_url(), credential));
  ASSERT_TRUE(session) << session.error().code;
  EXPECT_EQ(credential->refreshes, 1);
  auto recorded = service_.server().requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer stale");
  EXPECT_EQ(recorded[1].header("authorization"), "Bearer test-key");
  // The repeat after the refresh belongs to the same attempt and so carries the same idempotency
  // key.
  EXPECT_EQ(keys()[0], keys()[1]);
  EXPECT_EQ(clock_.waiters(), 0u);

  // A refused refreshed token is the service's answer: no further attempt.
  auto wrong = std::make_shared<ScriptedCredential>("stale", "also-wrong");
  // Leaves out the two requests above, so the count below covers just the stale token and its
  // refused replacement.
  mark();
  EXPECT_EQ(create(params(service_.base_url(), wrong)).error().code, "key_invalid");
  EXPECT_EQ(requests(), 2u);
}

// None of these is retried. The last case shows that a 429 is judged by its error code too:
// "concurrency_limit" is returned at once where "rate_limited" would be waited out.
TEST_F(CreateSessionTest, ReturnedAtOnce) {
  struct Case {
    const char* name;
    std::optional<HttpReply> reply;
    // Compared as a whole: a body without a type gives "api_error", a missing message stays empty,
    // and the request id comes from the Request-Id header, or is absent without it.
    ApiError expected;
  } cases[] = {
      {"500", HttpReply{500, {{"Request-Id", "r5"}}, R"({"error":{"type":"api_error","code":"internal"}})"},
       ApiError{"api_error", "internal", "", "r5"}},
      {"2xx without expires_at", HttpReply{200, {}, R"({"id":"s","stream_url":"ws://127.0.0.1/"})"},
       client_error("bad_response", "unexpected session shape")},
      {"2xx not JSON", HttpReply{200, {}, "<html>"}, client_error("bad_response", "unreadable response")},
      {"429 of another code", HttpReply{429, {}, R"({"error":{"code":"concurrency_limit"}})"},
       ApiError{"api_error", "concurrency_limit", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    service_.queue_create_reply(*c.reply);
    EXPECT_EQ(create(params(service_.base_url())).error(), c.expected);
    EXPECT_EQ(requests(), 1u);
  }
}

// A signed-out credential, plain http to a remote host and an unparsable address each end the
// creation with their own error, without a pause.
TEST_F(CreateSessionTest, RefusedBeforeAnyRequest) {
  auto signed_out = std::make_shared<ScriptedCredential>(account::CredentialError::signed_out);
  EXPECT_EQ(create(params(service_.base_url(), signed_out)).error(), client_error("key_invalid", "not signed in"));
  EXPECT_EQ(create(params("http://translation.example.test")).error().code, "insecure_url");
  EXPECT_EQ(create(params("not a url")).error().code, "bad_url");
  // Counts connections rather than requests, so even one opened and left unused would show.
  EXPECT_EQ(service_.server().tcp_connections(), 0u);
}

// With no token there is nothing to send, so the request count stays at 0, yet each failed refresh
// uses up one of the three attempts and is followed by the usual pauses.
TEST_F(CreateSessionTest, RefreshFailuresAreRetriedAsNetwork) {
  auto unavailable = std::make_shared<ScriptedCredential>(account::CredentialError::unavailable);
  auto done = start(params(service_.base_url(), unavailable));
  expect_waiting_after(0, 500ms);
  clock_.advance(500ms);
  expect_waiting_after(0, 1s);
  clock_.advance(1s);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ((*done.get()).error(), client_error("network", "couldn't refresh the access token"));
  EXPECT_EQ(unavailable->calls, 3);
}

class FetchMeTest : public CreateSessionTest {
 protected:
  Result<Me, ApiError> fetch(std::shared_ptr<account::Credential> credential) {
    // The trailing slash checks that joining the path doesn't double it: the service must still
    // see "/v1/me". The credential is passed by reference and kept alive by this function's own
    // parameter until the call returns.
    return core::testing::run_on(workers_.get_executor(), fetch_me(http_, service_.base_url() + "/", *credential));
  }
};

TEST_F(FetchMeTest, ReadsTheAccountAfterOneRefresh) {
  auto credential = std::make_shared<ScriptedCredential>("stale", "test-key");
  auto me = fetch(credential);
  ASSERT_TRUE(me) << me.error().code;
  EXPECT_EQ(me->plan, "pro");
  EXPECT_EQ(me->minutes.left, 557.5);
  EXPECT_FALSE(me->live_session);
  auto recorded = service_.server().requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].target, "/v1/me");
  EXPECT_EQ(recorded[1].header("ulmar-version"), "2026-11-10");
}

// Unlike a session creation, the account request makes no second attempt after a 503 or a dropped
// connection; each fetch uses up one queued reply.
TEST_F(FetchMeTest, OneRequestPerCallAndServiceErrors) {
  auto credential = std::make_shared<ScriptedCredential>("test-key", "test-key");
  service_.queue_me_reply(HttpReply{503, {{"Request-Id", "rq"}}, R"({"error":{"code":"service_unavailable"}})"});
  EXPECT_EQ(fetch(credential).error(), (ApiError{"api_error", "service_unavailable", "", "rq"}));
  EXPECT_EQ(requests(), 1u) << "no retry";
  // Valid JSON that lacks the other account fields, so it is reported as a wrong shape rather than
  // as unreadable.
  service_.queue_me_reply(HttpReply{200, {}, R"({"plan":"pro"})"});
  EXPECT_EQ(fetch(credential).error(), client_error("bad_response", "unexpected /v1/me shape"));
  service_.queue_me_reply(HttpReply{200, {}, "", "application/json", 0ms, /*drop=*/true});
  EXPECT_EQ(fetch(credential).error(), client_error("network", "couldn't reach the translation service"));
  auto signed_out = std::make_shared<ScriptedCredential>(account::CredentialError::signed_out);
  EXPECT_EQ(fetch(signed_out).error(), client_error("key_invalid", "not signed in"));
  // The 503, the incomplete body and the dropped connection make three; the signed-out call sent
  // nothing.
  EXPECT_EQ(requests(), 3u);
}

}  // namespace
}  // namespace omvi::translation
