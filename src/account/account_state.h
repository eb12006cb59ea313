// The process-wide account state: the sign-in generation and lock, the token
// cache and its generation, and what the account work needs to reach the
// credential store, the network, the clocks and analytics. One instance lives
// in managed state; every AccountCredential, sign-in attempt, refresh and
// sign-out shares it.
//
// Locks: `sign_in_lock` guards `token_generation` and every write of the
// stored session; `cache_lock` guards `cache`. Order: sign-in lock, then the
// cache lock (or analytics), never the reverse. Both are plain mutexes taken
// only inside blocking-pool calls, never across a co_await: a holder may wait
// up to kCredentialTimeout on the keyring.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/credential.h"
#include "account/credential_store.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/wall_clock.h"

namespace omvi::account {

// The analytics identity as the account work drives it; realised by the
// analytics work. Any thread; neither call reports failure.
class AnalyticsIdentity {
 public:
  virtual ~AnalyticsIdentity() = default;
  // Records `user_id` (and the e-mail when given) as the identity of later events.
  virtual void identify(const std::string& user_id, const std::optional<std::string>& email) = 0;
  // Forgets the identified user: clears it and `joined`, and draws a new install id.
  virtual void reset_identity() = 0;
};

// The translation service's view of the account (its /v1/me answer), as far
// as the account status shows it.
struct AccountPlan {
  std::string plan;
  std::int64_t period_end = 0;
  double minutes_included = 0;
  double minutes_left = 0;
  // The dubbing minutes when the service sent a readable record; neither
  // number given means unlimited dubbing.
  struct Dubbing {
    std::optional<double> included;
    std::optional<double> left;
  };
  std::optional<Dubbing> dubbing;
};

// Asks the translation service at `translation_url` (none or blank: the
// configured default) for the plan with `credential`; none on any failure.
// Runtime thread.
using PlanFetcher = std::function<boost::asio::awaitable<std::optional<AccountPlan>>(
    std::optional<std::string> translation_url, std::shared_ptr<Credential> credential)>;

struct CachedToken {
  std::string token;
  std::uint64_t expires_at = 0;  // Unix seconds; served while now is below it
};

// How long a fetched access token is served from the cache.
inline constexpr std::uint64_t kTokenCacheSeconds = 780;

struct AccountState {
  AccountState(std::shared_ptr<CredentialStore> store, core::Runtime& runtime, core::LogSink& log)
      : store(std::move(store)), runtime(runtime), log(log, "account") {}

  // Dependencies. `runtime` must outlive this state.
  std::shared_ptr<CredentialStore> store;
  core::Runtime& runtime;
  core::Logger log;
  core::Clock* clock = &core::steady_clock();            // the poller's sleeps and deadline
  core::WallClock* wall = &core::system_wall_clock();    // expiry times
  std::shared_ptr<AnalyticsIdentity> analytics;          // null: analytics not started
  PlanFetcher fetch_plan;                                // empty: no plan is shown

  // The sign-in generation: read atomically anywhere, advanced under
  // `sign_in_lock` when it is free (auth_cancel may not wait for it).
  std::atomic<std::uint64_t> sign_in_generation{0};
  std::mutex sign_in_lock;
  // Changed only under `sign_in_lock`; bumped whenever the account may have
  // changed (forgotten or replaced).
  std::uint64_t token_generation = 0;

  std::mutex cache_lock;
  std::optional<CachedToken> cache;
};

// Advances the sign-in generation under the sign-in lock (blocking pool only).
// Returns the new value.
std::uint64_t bump_sign_in_generation(AccountState& state);

// After a save of a new session, under the sign-in lock: on success bumps the
// token generation and empties the cache; passes `saved` through.
Result<void, std::string> reset_token_cache(AccountState& state, Result<void, std::string> saved);

// Forgets the signed-in account. The caller holds the sign-in lock. Bumps the
// token generation, empties the cache, resets the analytics identity and
// deletes the stored session (an absent one counts as deleted); the error is
// the deletion's. Blocking pool.
Result<void, std::string> forget_account(AccountState& state);

}  // namespace omvi::account
