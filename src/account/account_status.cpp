/*
 * Builds the account status for the pages: refresh_account loads the stored session, asks the web
 * service about session and billing together, then fetches the plan, and account_status_json turns
 * the result into JSON. The credential store and token_generation are touched only in run_blocking
 * steps holding sign_in_lock, so no lock is held across a network wait. The generation read with
 * the session is compared again after each round of requests, and a change gives the signed-out
 * status instead of mixing data of two sessions. An unanswered or unreadable reply keeps the
 * stored session; only an explicit rejection removes it.
 */
#include "account/account_status.h"

#include <cmath>
#include <limits>

#include "account/account_credential.h"
#include "account/stored_session.h"
#include "account/web_request.h"
#include "core/awaitable_operators.h"
#include "net/http_async.h"

namespace omvi::account {
namespace {

// False means the member is present with a wrong type, null included; an absent member is fine and
// leaves `out` at its default.
bool read_flag(const core::Json& j, const char* name, bool& out) {
  const auto it = j.find(name);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Unlike read_flag, null counts as absent here.
bool read_minutes(const core::Json& j, const char* name, std::optional<std::uint32_t>& out) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  // The unsigned test refuses negative and fractional numbers, and the range test runs on 64 bits
  // before the cast: 4294967295 passes, while 4294967296 would wrap to 0 and is refused.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  return true;
}

// An empty optional becomes null rather than a missing key, which keeps the set of members the
// same in every answer.
core::Json opt(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }
core::Json opt(const std::optional<std::uint32_t>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

AccountStatus signed_out() { return {}; }

// The session answer: 401 or a null user rejects; a 2xx JSON body teaches.
struct SessionAnswer {
  // False also covers "don't know": a failed request or an unexpected body must not cost the user
  // the session.
  bool rejected = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
};

SessionAnswer read_session_answer(const net::HttpResult& response) {
  SessionAnswer out;
  // No response says nothing about the session, so it is not a rejection.
  if (!response) return out;
  if (response->status == 401) {
    out.rejected = true;
    return out;
  }
  if (!is_2xx(response->status)) return out;
  auto parsed = core::parse_json(response->body);
  if (!parsed) return out;
  const auto& body = *parsed;
  if (body.is_null()) {
    out.rejected = true;
    return out;
  }
  if (!body.is_object()) return out;
  const auto user = body.find("user");
  // A missing "user" is an unknown answer shape and teaches nothing, while an explicit null below
  // says that the session has no user.
  if (user == body.end()) return out;
  if (user->is_null()) {
    out.rejected = true;
    return out;
  }
  if (!user->is_object()) return out;
  // Each field is taken on its own; one that is missing or not text stays empty, and
  // refresh_account then falls back to the stored value.
  if (auto it = user->find("email"); it != user->end() && it->is_string()) out.email = it->get<std::string>();
  if (auto it = user->find("id"); it != user->end() && it->is_string()) out.user_id = it->get<std::string>();
  return out;
}

// The shared pointers are taken by value so that the coroutine frame keeps the state and the
// client alive until the request is done.
boost::asio::awaitable<net::HttpResult> send(std::shared_ptr<AccountState> state, std::shared_ptr<net::HttpClient> client,
                                             net::HttpRequest request) {
  co_return co_await net::async_send(*client, std::move(request), state->runtime.blocking_executor());
}

}  // namespace

std::optional<Billing> parse_billing(std::string_view body) {
  const auto parsed = parse_object(body);
  if (!parsed) return std::nullopt;
  const auto& j = *parsed;
  Billing b;
  // The chain stops at the first bad member, when `b` may be half filled; that is why `b` is
  // returned only when every read succeeded.
  const bool ok = read_optional_string(j, "plan", b.plan) && read_optional_string(j, "status", b.status) &&
                  read_optional_string(j, "trial_ends_at", b.trial_ends_at) && read_optional_string(j, "period_ends_at", b.period_ends_at) &&
                  read_flag(j, "cancel_at_period_end", b.cancel_at_period_end) && read_flag(j, "can_trial", b.can_trial) &&
                  read_minutes(j, "trial_minutes", b.trial_minutes) &&
                  read_minutes(j, "period_minutes", b.period_minutes) && read_flag(j, "available", b.available) &&
                  read_flag(j, "required", b.required);
  if (!ok) return std::nullopt;
  return b;
}

core::Json billing_json(const Billing& b) {
  core::Json j = core::Json::object();
  j["plan"] = opt(b.plan);
  j["status"] = opt(b.status);
  j["trialEndsAt"] = opt(b.trial_ends_at);
  j["periodEndsAt"] = opt(b.period_ends_at);
  j["cancelAtPeriodEnd"] = b.cancel_at_period_end;
  j["canTrial"] = b.can_trial;
  j["trialMinutes"] = opt(b.trial_minutes);
  j["periodMinutes"] = opt(b.period_minutes);
  j["available"] = b.available;
  j["required"] = b.required;
  return j;
}

core::Json minutes_json(std::optional<double> minutes) {
  // JSON has no notation for infinity or NaN, so both are turned into null here.
  if (!minutes || !std::isfinite(*minutes)) return nullptr;
  return *minutes;  // a double: nlohmann writes 30 as 30.0
}

core::Json account_status_json(const AccountStatus& s) {
  core::Json j = core::Json::object();
  j["signedIn"] = s.signed_in;
  j["email"] = opt(s.email);
  j["userId"] = opt(s.user_id);
  const auto& plan = s.plan;
  j["plan"] = plan ? core::Json(plan->plan) : core::Json(nullptr);
  j["minutesLeft"] = minutes_json(plan ? std::optional<double>(plan->minutes_left) : std::nullopt);
  j["minutesIncluded"] = minutes_json(plan ? std::optional<double>(plan->minutes_included) : std::nullopt);
  const std::optional<AccountPlan::Dubbing> dub = plan ? plan->dubbing : std::nullopt;
  j["dubMinutesLeft"] = minutes_json(dub ? dub->left : std::nullopt);
  j["dubMinutesIncluded"] = minutes_json(dub ? dub->included : std::nullopt);
  // Unlimited means that dubbing is reported with neither number. The test is for presence, not
  // value: left = 0 with included = 30 is a used-up allowance, not an unlimited one.
  j["dubUnlimited"] = dub.has_value() && !dub->included && !dub->left;
  j["periodEnd"] = plan ? core::Json(plan->period_end) : core::Json(nullptr);
  j["billing"] = s.billing ? billing_json(*s.billing) : core::Json(nullptr);
  j["billingUrl"] = opt(s.billing_url);
  return j;
}

boost::asio::awaitable<AccountStatus> refresh_account(std::shared_ptr<AccountState> state,
                                                      std::optional<std::string> translation_url) {
  using namespace core::awaitable_operators;
  struct First {
    std::uint64_t generation = 0;
    std::optional<Stored> session;
  };
  const First first = co_await state->runtime.run_blocking([st = state.get()] {
    // Generation and session are read under one lock, so the number belongs to exactly this
    // session; the later comparisons depend on that pair.
    std::lock_guard lock(st->sign_in_lock);
    return First{st->token_generation, load_stored_session(*st->store, *st->wall)};
  });
  if (!first.session) co_return signed_out();
  // Refers into `first`, which lives in the coroutine frame and so stays valid across the awaits
  // below.
  const Stored& stored = *first.session;

  auto client = std::make_shared<net::HttpClient>();
  auto [session_response, billing_response] = co_await (
      send(state, client, web_request("GET", stored.web_url, "/api/auth/get-session", kAccountRequestTimeout, stored.session_token)) &&
      send(state, client, web_request("GET", stored.web_url, "/api/billing", kAccountRequestTimeout, stored.session_token)));
  std::optional<Billing> billing;
  // Billing is optional information: a failed request or an unreadable body leaves it empty
  // without changing whether the user counts as signed in.
  if (billing_response && is_2xx(billing_response->status)) billing = parse_billing(billing_response->body);
  const SessionAnswer answer = read_session_answer(session_response);

  struct Decided {
    bool stale = false;
    bool rejected = false;
    std::optional<std::string> email;
    std::optional<std::string> user_id;
  };
  // Capturing `first` and `answer` by reference works because this coroutine stays suspended, with
  // its frame intact, until the blocking step has returned.
  const Decided decided = co_await state->runtime.run_blocking([st = state.get(), &first, &answer] {
    std::lock_guard lock(st->sign_in_lock);
    Decided out;
    // This must come before any change to the store. Otherwise a late 401 for the old session
    // would delete one that was saved in the meantime.
    if (st->token_generation != first.generation) {
      out.stale = true;
      return out;
    }
    const Stored& stored = *first.session;
    if (answer.rejected) {
      out.rejected = true;
      // The e-mail is copied out so that the status can still name the account whose session was
      // refused.
      out.email = stored.email;
      if (auto forgot = forget_account(*st); !forgot) st->log.warn("couldn't delete the rejected session: " + forgot.error());
      return out;
    }
    // The server's values win and missing ones fall back to the stored ones: an answer with a new
    // e-mail but no id changes the e-mail and keeps the id.
    out.email = answer.email ? answer.email : stored.email;
    out.user_id = answer.user_id ? answer.user_id : stored.user_id;
    // The store is written only on a real change. A failed write is just logged, and this status
    // still carries the new values.
    if (out.email != stored.email || out.user_id != stored.user_id) {
      Stored updated = stored;
      updated.email = out.email;
      updated.user_id = out.user_id;
      if (auto saved = save_stored_session(*st->store, updated); !saved)
        st->log.warn("couldn't write the account back: " + saved.error());
    }
    return out;
  });
  if (decided.stale) co_return signed_out();
  if (decided.rejected) {
    AccountStatus out;
    out.email = decided.email;
    co_return out;
  }
  // Placed after the stale and rejected exits, so a replaced or refused session is never
  // identified. An e-mail alone is not enough; the user id is required.
  if (decided.user_id && state->analytics) state->analytics->identify(*decided.user_id, decided.email);

  std::optional<AccountPlan> plan;
  // fetch_plan may be unset; the plan then stays empty and the status is still signed in.
  if (state->fetch_plan) {
    std::shared_ptr<Credential> credential = std::make_shared<AccountCredential>(state);
    plan = co_await state->fetch_plan(translation_url, credential);
  }

  // The plan request is another wait during which the session can be replaced, so the generation
  // is checked once more before anything is shown as signed in.
  const bool stale = co_await state->runtime.run_blocking([st = state.get(), &first] {
    std::lock_guard lock(st->sign_in_lock);
    return st->token_generation != first.generation;
  });
  if (stale) co_return signed_out();

  AccountStatus out;
  out.signed_in = true;
  out.email = decided.email;
  out.user_id = decided.user_id;
  out.plan = std::move(plan);
  out.billing = std::move(billing);
  // Uses the address stored with the session, the same one the two requests above went to.
  out.billing_url = stored.web_url + "/billing";
  co_return out;
}

}  // namespace omvi::account
