// The account refresh: the status bytes the pages get, what the session
// answer teaches or rejects, billing, and the plan numbers.
#include <gtest/gtest.h>

#include "account/account_status.h"
#include "tests/integration/account/account_test_support.h"

namespace omvi::account::flow_test {
namespace {

using omvi::testing::HttpReply;

// Runs a whole refresh for each status and compares the result as text, so key order and number
// format are checked along with the values.
class AccountStatusTest : public AccountTest {
 protected:
  std::string status(std::optional<std::string> url = std::nullopt) {
    return core::dump_json(account_status_json(run(refresh_account(state, std::move(url)))));
  }
  void plan(std::optional<AccountPlan> p) {
    // The plan is captured by value because the parameter is gone when the refresh runs. The
    // coroutine reads it from the lambda object, not from its own frame, so state->fetch_plan must
    // not be replaced while a fetch is under way.
    state->fetch_plan = [p](std::optional<std::string>, std::shared_ptr<Credential>)
        -> boost::asio::awaitable<std::optional<AccountPlan>> { co_return p; };
  }
};

// Signed out, the answer still has every key, with null or false as the value.
constexpr const char* kSignedOut =
    R"({"signedIn":false,"email":null,"userId":null,"plan":null,"minutesLeft":null,"minutesIncluded":null,)"
    R"("dubMinutesLeft":null,"dubMinutesIncluded":null,"dubUnlimited":false,"periodEnd":null,"billing":null,"billingUrl":null})";

TEST_F(AccountStatusTest, SignedOutAsksNobody) {
  EXPECT_EQ(status(), kSignedOut);
  EXPECT_TRUE(web.server().requests().empty());
}

TEST_F(AccountStatusTest, LearnsEmailAndIdOnceAndIdentifies) {
  const Stored s = sign_in_directly({"u1", "a@example.org"});
  // No plan is set in this test, so the plan numbers stay null, yet billing is a full object: the
  // two are filled independently.
  const std::string signed_in_tail =
      R"("plan":null,"minutesLeft":null,"minutesIncluded":null,"dubMinutesLeft":null,"dubMinutesIncluded":null,)"
      R"("dubUnlimited":false,"periodEnd":null,"billing":{"plan":null,"status":null,"trialEndsAt":null,"periodEndsAt":null,)"
      R"("cancelAtPeriodEnd":false,"canTrial":false,"trialMinutes":null,"periodMinutes":null,"available":false,"required":false},)"
      R"("billingUrl":")" + s.web_url + R"(/billing"})";
  EXPECT_EQ(status(), R"({"signedIn":true,"email":"a@example.org","userId":"u1",)" + signed_in_tail);
  auto stored = load_stored_session(*store, wall);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "a@example.org");
  EXPECT_EQ(stored->user_id, "u1");
  EXPECT_EQ(stored->session_token, s.session_token);
  // Kept to show that the second refresh, which learns nothing new, leaves the stored text as it
  // was.
  const auto written = stored_text();

  for (const auto& path : {"/api/auth/get-session", "/api/billing"}) {
    const auto r = web.requests_to(path).at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("authorization"), "Bearer " + s.session_token);
    EXPECT_EQ(r.header("user-agent"), "omvi/0.1.9 (linux)");
  }
  EXPECT_EQ(status(), R"({"signedIn":true,"email":"a@example.org","userId":"u1",)" + signed_in_tail);
  EXPECT_EQ(stored_text(), written);
  const auto ids = analytics->identified();
  // Two refreshes give two identify calls, although the stored session changes only with the
  // first.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].first, "u1");
  EXPECT_EQ(ids[0].second, "a@example.org");
}

TEST_F(AccountStatusTest, SessionAnswers) {
  struct Case {
    HttpReply reply;
    bool signed_in;
    bool forgotten;
  };
  // Only a clear "no user" ends the session: a null user or a null body with status 200, or a 401.
  // A server error, text that is not JSON, an object without "user" and a user with unusable
  // members all leave the user signed in.
  const Case cases[] = {
      {{200, {}, R"({"user":null})"}, false, true},
      {{200, {}, "null"}, false, true},
      {{401, {}, "{}"}, false, true},
      {{200, {}, R"({"ok":true})"}, true, false},
      {{500, {}, R"({"user":null})"}, true, false},
      {{200, {}, "not json"}, true, false},
      {{200, {}, R"({"user":{"id":5,"email":null}})"}, true, false},
  };
  for (const auto& c : cases) {
    // Saved anew for each case, as the one before may have removed it. The old e-mail and id
    // differ from the server's account, so a value taken from the wrong place would show.
    Stored s{web.add_session({"u", "new@example.org"}), std::nullopt, web.base_url(), "old@example.org", "u0"};
    ASSERT_TRUE(save_stored_session(*store, s));
    web.queue_get_session_reply(c.reply);
    const auto j = account_status_json(run(refresh_account(state, std::nullopt)));
    EXPECT_EQ(j["signedIn"], c.signed_in) << c.reply.body;
    EXPECT_EQ(j["email"], "old@example.org") << c.reply.body << ": the stored e-mail is kept";
    EXPECT_EQ(load_stored_session(*store, wall).has_value(), !c.forgotten) << c.reply.body;
    if (c.signed_in) {
      EXPECT_EQ(j["userId"], "u0");
      // Holds for the last case too: the id 5 is not a string and the e-mail is null, so neither
      // replaces what is stored.
      EXPECT_EQ(stored_text(), write_stored(s)) << "nothing new, nothing written";
    } else {
      EXPECT_EQ(j["userId"], nullptr);
      EXPECT_EQ(j["billingUrl"], nullptr);
    }
  }
  // One reset for each of the three cases that forget the session.
  EXPECT_EQ(analytics->resets(), 3);
}

TEST_F(AccountStatusTest, BillingBodies) {
  sign_in_directly();
  struct Case {
    const char* body;
    int status;
    const char* billing;
  };
  // Missing members become null or false and unknown ones are ignored, but a single bad member
  // turns the whole billing value into null. Minutes must be whole numbers from 0 to 4294967295,
  // so 4294967296, -5 and 1.5 are refused. A null is fine for "plan" but not for "available".
  // Duplicate keys, trailing text and a status of 500 are refused as well.
  const Case cases[] = {
      {R"({"plan":"pro","can_trial":true})", 200,
       R"({"plan":"pro","status":null,"trialEndsAt":null,"periodEndsAt":null,"cancelAtPeriodEnd":false,"canTrial":true,)"
       R"("trialMinutes":null,"periodMinutes":null,"available":false,"required":false})"},
      {R"({"plan":null,"status":"active","trial_ends_at":"2027-01-01","period_ends_at":"x","cancel_at_period_end":true,)"
       R"("trial_minutes":0,"period_minutes":4294967295,"available":true,"required":true,"extra":[1]})", 200,
       R"({"plan":null,"status":"active","trialEndsAt":"2027-01-01","periodEndsAt":"x","cancelAtPeriodEnd":true,"canTrial":false,)"
       R"("trialMinutes":0,"periodMinutes":4294967295,"available":true,"required":true})"},
      {R"({"trial_minutes":-5})", 200, "null"},
      {R"({"trial_minutes":1.5})", 200, "null"},
      {R"({"period_minutes":4294967296})", 200, "null"},
      {R"({"available":null})", 200, "null"},
      {R"({"plan":3})", 200, "null"},
      {R"({"plan":"a","plan":"b"})", 200, "null"},
      {R"({} x)", 200, "null"},
      {R"({"plan":"pro"})", 500, "null"},
  };
  for (const auto& c : cases) {
    web.set_billing_reply({c.status, {}, c.body});
    const auto j = account_status_json(run(refresh_account(state, std::nullopt)));
    // A billing answer that cannot be used does not sign the user out.
    EXPECT_EQ(j["signedIn"], true);
    EXPECT_EQ(core::dump_json(j["billing"]), c.billing) << c.body;
  }
}

TEST_F(AccountStatusTest, PlanNumbers) {
  sign_in_directly();
  struct Case {
    AccountPlan plan;
    const char* numbers;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An empty Dubbing means unlimited, while no Dubbing at all gives the same nulls with
  // dubUnlimited false. Infinity and NaN have no JSON form and come out as null. A periodEnd of 0
  // or -1 is passed on unchanged.
  const Case cases[] = {
      {{"pro", 1900000000, 60, 12.5, AccountPlan::Dubbing{30.0, 12.5}},
       R"("plan":"pro","minutesLeft":12.5,"minutesIncluded":60.0,"dubMinutesLeft":12.5,"dubMinutesIncluded":30.0,"dubUnlimited":false,"periodEnd":1900000000)"},
      {{"free", -1, 30, 30, AccountPlan::Dubbing{}},
       R"("plan":"free","minutesLeft":30.0,"minutesIncluded":30.0,"dubMinutesLeft":null,"dubMinutesIncluded":null,"dubUnlimited":true,"periodEnd":-1)"},
      {{"x", 0, inf, std::nan(""), std::nullopt},
       R"("plan":"x","minutesLeft":null,"minutesIncluded":null,"dubMinutesLeft":null,"dubMinutesIncluded":null,"dubUnlimited":false,"periodEnd":0)"},
  };
  for (const auto& c : cases) {
    plan(c.plan);
    const auto text = status("https://translation.example");
    // Only the plan's part of the text is searched for, as the account and billing members around
    // it are not the subject here.
    EXPECT_NE(text.find(c.numbers), std::string::npos) << text;
  }
}

TEST_F(AccountStatusTest, ATokenRejectedDuringThePlanFetchEndsSignedOut) {
  sign_in_directly();
  // Unlike plan(), this fetch asks the credential for a token, so the rejection arrives in the
  // middle of the refresh, after the session was loaded.
  state->fetch_plan = [](std::optional<std::string>, std::shared_ptr<Credential> credential)
      -> boost::asio::awaitable<std::optional<AccountPlan>> {
    auto token = co_await credential->access_token(false);
    if (!token) co_return std::nullopt;
    co_return AccountPlan{"pro", 0, 1, 1, {}};
  };
  // Queued before the refresh starts, so that the token request made inside fetch_plan meets the
  // 401.
  web.queue_token_reply({401, {}, "{}"});
  // The state after the plan fetch decides: nothing gathered earlier in the refresh, such as
  // billing, may remain in the answer.
  EXPECT_EQ(status(), kSignedOut);
  EXPECT_FALSE(stored_text());
}

}  // namespace
}  // namespace omvi::account::flow_test
