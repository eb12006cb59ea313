// The plan of the account status taken from the translation service's account
// answer: the fields it shows, the dubbing minutes, and a service that fails,
// against the local fake translation service over real sockets.
#include "shell/account_plan.h"

#include <gtest/gtest.h>

#include "account/key_credential.h"
#include "core/async_test_support.h"
#include "tests/services/translation/fake_translation_service.h"

namespace omvi::shell {
namespace {

using omvi::testing::FakeTranslationService;
using omvi::testing::HttpReply;

// Builds an answer with fixed plan fields, where 600 included less 42.5 used leaves 557.5, so that
// only the dubbing part varies between cases.
translation::Me me_with_dubbing(const char* dub_json) {
  translation::Me me;
  me.plan = "pro";
  me.period.end = 1769904000;
  me.minutes = {600.0, 42.5, 557.5};
  if (*dub_json) me.dub_minutes = *core::parse_json(dub_json);
  return me;
}

TEST(AccountPlanFromMe, TakesThePlanAndReadsTheDubbingMinutes) {
  using Dubbing = account::AccountPlan::Dubbing;
  struct Case {
    const char* dub;
    std::optional<Dubbing> want;
  };
  // An empty Dubbing and no Dubbing are different results: null limits give a Dubbing with both
  // fields empty, while a null used count or plain text gives none. The array form fills included
  // first, and left stays empty when it is not there.
  const Case cases[] = {
      {R"({"used":1,"included":60,"left":59})", Dubbing{60.0, 59.0}},
      {R"({"used":3,"included":null,"left":null})", Dubbing{}},  // unlimited
      {"[30]", Dubbing{30.0, std::nullopt}},
      {"", std::nullopt},
      {R"({"used":null})", std::nullopt},
      {R"("lots")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = account_plan_from_me(me_with_dubbing(c.dub));
    EXPECT_EQ(plan.plan, "pro");
    EXPECT_EQ(plan.period_end, 1769904000);
    EXPECT_EQ(plan.minutes_included, 600.0);
    EXPECT_EQ(plan.minutes_left, 557.5);
    // Presence has to match before the fields are compared, otherwise plan.dubbing could be
    // dereferenced while empty.
    ASSERT_EQ(plan.dubbing.has_value(), c.want.has_value()) << c.dub;
    if (c.want) {
      EXPECT_EQ(plan.dubbing->included, c.want->included) << c.dub;
      EXPECT_EQ(plan.dubbing->left, c.want->left) << c.dub;
    }
  }
}

class PlanFetcherTest : public ::testing::Test {
 protected:
  std::optional<account::AccountPlan> fetch(std::shared_ptr<account::Credential> credential) {
    // Held in a local until run_on returns, because the coroutine uses the fetcher's captures
    // while it runs.
    auto fetcher = make_plan_fetcher(runtime_, core::steady_clock());
    return core::testing::run_on(runtime_.executor(), fetcher(service_.base_url(), std::move(credential)),
                                 std::chrono::seconds(60));
  }

  // Declared before the runtime and so destroyed after it: the service is still there while the
  // runtime shuts down.
  FakeTranslationService service_;
  core::Runtime runtime_{core::null_log_sink(), {.num_workers = 1, .num_blocking = 2}};
};

TEST_F(PlanFetcherTest, AsksTheServiceWithTheCredential) {
  const auto plan = fetch(std::make_shared<account::KeyCredential>("test-key"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->plan, "pro");
  EXPECT_EQ(plan->minutes_left, 557.5);
  ASSERT_TRUE(plan->dubbing);
  EXPECT_EQ(plan->dubbing->left, 59.0);
  const auto requests = service_.server().requests();
  // Exactly one request: an accepted credential needs no second try.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/me");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-key");
}

TEST_F(PlanFetcherTest, AnyFailureGivesNoPlan) {
  EXPECT_FALSE(fetch(nullptr));
  // A null credential must end the call before anything is sent. This is checked first, while the
  // request list can still be expected to be empty.
  EXPECT_TRUE(service_.server().requests().empty());
  service_.queue_me_reply(HttpReply{500, {}, R"({"error":{"code":"internal","message":"down"}})"});
  EXPECT_FALSE(fetch(std::make_shared<account::KeyCredential>("test-key")));
  // A success status is not enough: this answer lacks the period and the minutes, and has to count
  // as a failure too.
  service_.queue_me_reply(HttpReply{200, {}, R"({"plan":"pro"})"});
  EXPECT_FALSE(fetch(std::make_shared<account::KeyCredential>("test-key")));
  // A key the service does not accept: 401 twice.
  EXPECT_FALSE(fetch(std::make_shared<account::KeyCredential>("other-key")));
}

}  // namespace
}  // namespace omvi::shell
