/*
 * Runs the device-code sign-in: auth_start requests a code, opens the verification page and
 * returns the code to show, while a detached poller asks for the token until approval, refusal or
 * expiry. Each attempt owns one sign_in_generation number and compares it with the current one
 * after its waits, so a newer attempt or auth_cancel silences an older poller. An approved session
 * is saved under sign_in_lock first, and only then does refresh_account read it back for the final
 * status. Whatever happens after auth_start has returned is reported through SignInEvents alone.
 */
#include "account/sign_in.h"

#include <algorithm>
#include <limits>

#include "account/account_status.h"
#include "account/stored_session.h"
#include "account/web_request.h"
#include "core/async_sleep.h"
#include "net/http_async.h"
#include "net/url.h"

namespace omvi::account {
namespace {

using namespace std::chrono_literals;

// Seconds, used when the server gives no lifetime: 15 minutes.
constexpr std::uint64_t kDefaultExpiresIn = 900;
constexpr std::uint64_t kDefaultInterval = 5;
constexpr std::uint64_t kSlowDownStep = 5;
// Waits beyond this are as good as endless and keep deadlines representable.
constexpr std::uint64_t kMaxWaitSeconds = 100ull * 365 * 24 * 3600;

const char* const kUnreachable = "Couldn't reach Omvi, check your connection";

// Compares before adding, because unsigned addition would wrap to a small number: with a two below
// the maximum and b = 5, the result is the maximum, not 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The clamp comes before the cast to a signed type; a huge server value would otherwise turn into
// a negative wait.
core::Clock::duration wait_of(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxWaitSeconds)));
}

bool is_web_address(const std::string& uri) {
  auto lower = uri.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

core::Json status(const char* state) { return core::Json{{"state", state}}; }
core::Json error_status(std::string message) { return core::Json{{"state", "error"}, {"message", std::move(message)}}; }

// Sends the status only while the attempt is the newest.
void emit_sign_in_status(AccountState& state, SignInEvents& events, std::uint64_t generation, const core::Json& payload) {
  if (state.sign_in_generation.load() != generation) return;
  events.emit_status(payload);
}

std::string token_request_body(const std::string& device_code) {
  core::Json body = core::Json::object();
  body["client_id"] = kClientId;
  body["device_code"] = device_code;
  body["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
  return core::dump_json(body);
}

// `stale` is kept apart from `failed` because a superseded attempt ends silently, while a failed
// save is reported.
enum class Saved { saved, stale, failed };
using Started = Result<core::Json, std::string>;

Started fail(std::string text) { return unexpected(std::move(text)); }

// Parameters by value: the poller is a detached task.
boost::asio::awaitable<void> poll_device_sign_in(std::shared_ptr<AccountState> state,
                                                 std::shared_ptr<SignInEvents> events,
                                                 std::shared_ptr<net::HttpClient> client, std::string web,
                                                 DeviceCode code, std::uint64_t generation) {
  auto& clock = *state->clock;
  // Fixed once at the start; later slow-downs lengthen the interval but not this deadline.
  const auto deadline = clock.now() + wait_of(code.expires_in.value_or(kDefaultExpiresIn));
  // Zero is treated like a missing interval, since polling without a pause would flood the server.
  std::uint64_t interval = code.interval.value_or(0) == 0 ? kDefaultInterval : *code.interval;
  for (;;) {
    // Checked before the wait, so one request may still go out after the deadline. With a lifetime
    // of 12 s, an interval of 5 s and instant answers, requests go out at 5, 10 and 15 s, then
    // "expired" is sent.
    if (clock.now() >= deadline) {
      emit_sign_in_status(*state, *events, generation, status("expired"));
      co_return;
    }
    // False means that the runtime is stopping; the poller ends without a status.
    if (!co_await core::sleep_for(clock, wait_of(interval), state->runtime.stop_token())) co_return;
    // The attempt may have been superseded during the wait, so this is tested before the device
    // code is sent again.
    if (state->sign_in_generation.load() != generation) co_return;

    auto request = web_request("POST", web, "/api/auth/device/token", kSignInRequestTimeout, std::nullopt,
                               token_request_body(code.device_code));
    request.carries_secret = true;
    auto response = co_await net::async_send(*client, std::move(request), state->runtime.blocking_executor());
    if (!response) continue;  // silent: ask again after the interval
    const auto body = body_json_or_null(response->body);
    if (!is_2xx(response->status)) {
      const auto error = string_member(body, "error");
      // The user has not decided yet; this is the normal answer while the page is open.
      if (error == "authorization_pending") continue;
      if (error == "slow_down") {
        // The longer interval stays for the rest of the attempt: two such answers take 5 s to 15
        // s.
        interval = saturating_add(interval, kSlowDownStep);
        continue;
      }
      if (error == "access_denied") {
        emit_sign_in_status(*state, *events, generation, status("denied"));
      } else if (error == "expired_token") {
        emit_sign_in_status(*state, *events, generation, status("expired"));
      } else {
        // Any other refusal is final, unlike a request that got no response, which is retried
        // above.
        emit_sign_in_status(*state, *events, generation,
                            error_status(string_member(body, "error_description").value_or("Sign-in failed")));
      }
      co_return;
    }
    auto access_token = string_member(body, "access_token");
    if (!access_token) {
      emit_sign_in_status(*state, *events, generation, error_status("Sign-in was approved but no session came back"));
      co_return;
    }
    Stored session;
    session.session_token = std::move(*access_token);
    session.web_url = web;
    // Turns a lifetime into a wall-clock time: 3600 received at second 1000 is stored as 4600.
    // Without a usable number expires_at is left unset.
    if (const auto it = body.find("expires_in"); it != body.end() && it->is_number_unsigned())
      session.expires_at = saturating_add(state->wall->unix_seconds(), it->get<std::uint64_t>());

    std::string save_error;
    const Saved saved = co_await state->runtime.run_blocking([st = state.get(), generation, &session, &save_error] {
      std::lock_guard lock(st->sign_in_lock);
      // Compared again under the lock, in the same step as the save, because the attempt may have
      // been superseded while the token request was under way.
      if (st->sign_in_generation.load() != generation) return Saved::stale;
      // The token cache is reset under the same lock as the save, so refresh_account, which takes
      // that lock too, can't read in between.
      auto result = reset_token_cache(*st, save_stored_session(*st->store, session));
      if (result) return Saved::saved;
      save_error = result.error();
      return Saved::failed;
    });
    if (saved == Saved::stale) co_return;
    if (saved == Saved::failed) {
      state->log.warn("couldn't save the sign-in: " + save_error);
      emit_sign_in_status(*state, *events, generation,
                          error_status("Couldn't save the sign-in to the keychain: " + save_error));
      co_return;
    }
    // Must follow the save, because it loads the session from the store. It folds its failures
    // into the status, so "approved" is still sent, with null for an unknown e-mail or minute
    // count.
    const AccountStatus account = co_await refresh_account(state, std::nullopt);
    core::Json approved = status("approved");
    approved["email"] = account.email ? core::Json(*account.email) : core::Json(nullptr);
    approved["minutesLeft"] = minutes_json(account.plan ? std::optional<double>(account.plan->minutes_left) : std::nullopt);
    emit_sign_in_status(*state, *events, generation, approved);
    co_return;
  }
}

}  // namespace

std::optional<DeviceCode> parse_device_code(std::string_view body) {
  const auto parsed = parse_object(body);
  if (!parsed) return std::nullopt;
  const auto& j = *parsed;
  DeviceCode out;
  auto device_code = string_member(j, "device_code");
  auto user_code = string_member(j, "user_code");
  auto verification_uri = string_member(j, "verification_uri");
  // These three are indispensable: the poller needs the first, the user the other two. The
  // remaining members may be absent, but a wrong type makes the whole answer unusable.
  if (!device_code || !user_code || !verification_uri) return std::nullopt;
  out.device_code = std::move(*device_code);
  out.user_code = std::move(*user_code);
  out.verification_uri = std::move(*verification_uri);
  if (!read_optional_string(j, "verification_uri_complete", out.verification_uri_complete) ||
      !read_optional_unsigned(j, "expires_in", out.expires_in) || !read_optional_unsigned(j, "interval", out.interval))
    return std::nullopt;
  return out;
}

boost::asio::awaitable<Result<core::Json, std::string>> auth_start(std::shared_ptr<AccountState> state,
                                                                   std::shared_ptr<SignInEvents> events) {
  // Taking a new number first makes any earlier poller stale before this attempt sends its
  // request.
  const std::uint64_t generation = co_await state->runtime.run_blocking([st = state.get()] { return bump_sign_in_generation(*st); });
  // Read once and handed to the poller, so code and token requests of an attempt go to the same
  // address.
  const std::string web = web_base_url();
  auto client = std::make_shared<net::HttpClient>();

  core::Json code_body = core::Json::object();
  code_body["client_id"] = kClientId;
  auto request = web_request("POST", web, "/api/auth/device/code", kSignInRequestTimeout, std::nullopt,
                             core::dump_json(code_body));
  // The device code it returns yields a session: it travels like a secret.
  request.carries_secret = true;
  // Checking up front lets the log name the precise reason, while the user gets the general
  // message.
  if (auto checked = net::HttpClient::check(request); !checked) {
    state->log.warn("sign-in refused before connecting: " + checked.error().message);
    co_return fail(std::string(kUnreachable));
  }
  auto response = co_await net::async_send(*client, std::move(request), state->runtime.blocking_executor());
  if (!response) {
    // An oversized answer did arrive, so blaming the connection would mislead the user.
    if (response.error().kind == net::HttpErrorKind::too_large) co_return fail(std::string("Omvi sent an unusable sign-in code"));
    state->log.info(std::string("device-code request failed: ") + net::to_string(response.error().kind));
    co_return fail(std::string(kUnreachable));
  }
  if (!is_2xx(response->status)) {
    const auto body = body_json_or_null(response->body);
    if (string_member(body, "error") == "invalid_client")
      co_return fail(std::string("Sign-in isn't set up for this version of Omvi"));
    co_return fail(string_member(body, "error_description").value_or("Couldn't start sign-in"));
  }
  auto code = parse_device_code(response->body);
  if (!code) co_return fail(std::string("Omvi sent an unusable sign-in code"));
  // A cancel or a newer start during the request ends this attempt before a page is opened or a
  // poller started.
  if (state->sign_in_generation.load() != generation) co_return fail(std::string("Sign-in was canceled."));

  // The complete address is preferred when the server sends one; the plain one is the fallback.
  const std::string page = code->verification_uri_complete.value_or(code->verification_uri);
  // The address comes from the server, so only http and https ones reach the desktop's opener.
  // Another kind is still returned below for display.
  if (is_web_address(page)) {
    events->open_uri(page);
  } else {
    state->log.warn("the verification address is not a web address; not opened");
  }
  core::Json result = core::Json::object();
  result["userCode"] = code->user_code;
  result["verificationUri"] = page;
  result["expiresIn"] = code->expires_in.value_or(kDefaultExpiresIn);
  // Moves the code away, so it has to stay after the last read of `code` above.
  state->runtime.spawn("sign-in poller", poll_device_sign_in(state, events, client, web, std::move(*code), generation));
  Started started(std::move(result));
  co_return started;
}

void auth_cancel(AccountState& state) {
  std::unique_lock lock(state.sign_in_lock, std::try_to_lock);
  state.sign_in_generation.fetch_add(1);
}

}  // namespace omvi::account
