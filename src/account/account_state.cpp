/*
 * Invalidates what came from an earlier account: raising token_generation makes a token fetch
 * already under way discard its result, and the cache is emptied with it.
 */
#include "account/account_state.h"

#include "account/stored_session.h"

namespace omvi::account {

std::uint64_t bump_sign_in_generation(AccountState& state) {
  std::lock_guard lock(state.sign_in_lock);
  return state.sign_in_generation.fetch_add(1) + 1;
}

Result<void, std::string> reset_token_cache(AccountState& state, Result<void, std::string> saved) {
  if (!saved) return saved;
  ++state.token_generation;
  std::lock_guard lock(state.cache_lock);
  state.cache.reset();
  return saved;
}

Result<void, std::string> forget_account(AccountState& state) {
  ++state.token_generation;
  {
    std::lock_guard lock(state.cache_lock);
    state.cache.reset();
  }
  if (state.analytics) state.analytics->reset_identity();
  // Runs last, so a failed deletion still leaves the cache empty and the identity reset.
  return delete_stored_session(*state.store);
}

}  // namespace omvi::account
