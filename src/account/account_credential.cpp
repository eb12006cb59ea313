#include "account/account_credential.h"

#include "account/stored_session.h"
#include "account/web_request.h"
#include "net/http_async.h"

namespace omvi::account {
namespace {

enum class Fetched { token, rejected, failed };

struct Before {
  std::optional<std::string> cached;  // served from the cache
  std::optional<CredentialError> error;
  std::optional<Stored> session;
  std::uint64_t generation = 0;
};

// Under the sign-in lock: the cached token, or the session and generation to
// fetch with. Blocking pool.
Before look_up(AccountState& state, bool force_refresh) {
  std::lock_guard lock(state.sign_in_lock);
  Before out;
  if (!force_refresh) {
    std::lock_guard cache_lock(state.cache_lock);
    if (state.cache && state.wall->unix_seconds() < state.cache->expires_at) {
      out.cached = state.cache->token;
      return out;
    }
  }
  out.generation = state.token_generation;
  auto read = read_stored_session(*state.store, *state.wall);
  if (!read) {
    // The keyring did not answer: the session may well be intact.
    out.error = CredentialError::unavailable;
  } else if (!*read) {
    out.error = CredentialError::signed_out;
  } else {
    out.session = std::move(**read);
  }
  return out;
}

struct After {
  Result<std::string, CredentialError> result = unexpected(CredentialError::unavailable);
  bool start_over = false;
};

// Under the sign-in lock: decides on the fetch's outcome. Blocking pool.
After settle(AccountState& state, std::uint64_t generation, Fetched fetched, std::string token, bool may_start_over) {
  std::lock_guard lock(state.sign_in_lock);
  After out;
  if (state.token_generation != generation) {
    // Forgotten or replaced meanwhile. A new sign-in stored a session: fetch
    // again with it rather than stop a run as "not signed in".
    if (may_start_over) {
      auto read = read_stored_session(*state.store, *state.wall);
      if (read && *read) {
        out.start_over = true;
        return out;
      }
    }
    out.result = unexpected(CredentialError::signed_out);
    return out;
  }
  switch (fetched) {
    case Fetched::rejected:
      if (auto forgot = forget_account(state); !forgot) state.log.warn("couldn't delete the rejected session: " + forgot.error());
      out.result = unexpected(CredentialError::signed_out);
      break;
    case Fetched::failed:
      out.result = unexpected(CredentialError::unavailable);
      break;
    case Fetched::token: {
      std::lock_guard cache_lock(state.cache_lock);
      state.cache = CachedToken{token, state.wall->unix_seconds() + kTokenCacheSeconds};
      out.result = std::move(token);
      break;
    }
  }
  return out;
}

// A free coroutine with its inputs by value: the awaitable may outlive the
// credential object that made it.
boost::asio::awaitable<Result<std::string, CredentialError>> fetch_token(std::shared_ptr<AccountState> state,
                                                                         bool force_refresh) {
  bool may_start_over = true;
  for (;;) {
    Before before = co_await state->runtime.run_blocking([st = state.get(), force_refresh] { return look_up(*st, force_refresh); });
    // Lambdas handed to run_blocking inside a co_await capture only trivially
    // destructible values: GCC 12 destroys such captures twice.
    if (before.cached) {
      Result<std::string, CredentialError> out(std::move(*before.cached));
      co_return out;
    }
    if (before.error) {
      Result<std::string, CredentialError> out = unexpected(*before.error);
      co_return out;
    }

    net::HttpClient client;
    auto response = co_await net::async_send(
        client, web_request("GET", before.session->web_url, "/api/auth/token", kTokenRequestTimeout, before.session->session_token),
        state->runtime.blocking_executor());
    Fetched fetched = Fetched::failed;
    std::string token;
    if (!response) {
      state->log.info(std::string("token request failed: ") + net::to_string(response.error().kind));
    } else if (response->status == 401) {
      fetched = Fetched::rejected;
    } else if (is_2xx(response->status)) {
      const auto body = body_json_or_null(response->body);
      if (body.is_object()) {
        if (const auto it = body.find("token"); it != body.end() && it->is_string()) {
          token = it->get<std::string>();
          fetched = Fetched::token;
        }
      }
      if (fetched != Fetched::token) state->log.info("token answer without a token");
    } else {
      state->log.info("token request answered " + std::to_string(response->status));
    }

    After after = co_await state->runtime.run_blocking(
        [st = state.get(), generation = before.generation, fetched, &token, may_start_over] {
          return settle(*st, generation, fetched, std::move(token), may_start_over);
        });
    if (!after.start_over) {
      Result<std::string, CredentialError> out = std::move(after.result);
      co_return out;
    }
    may_start_over = false;
    force_refresh = true;
  }
}

}  // namespace

boost::asio::awaitable<Result<std::string, CredentialError>> AccountCredential::access_token(bool force_refresh) {
  return fetch_token(state_, force_refresh);
}

}  // namespace omvi::account
