/*
 * Picks the credential for service calls: a key in the environment wins, and the stored session is
 * looked up only without one. make_credential then turns that choice into an object that yields
 * tokens.
 */
#include "account/credential_source.h"

#include <cstdlib>

#include "account/account_credential.h"
#include "account/key_credential.h"
#include "account/stored_session.h"
#include "core/env.h"

namespace omvi::account {

std::optional<std::string> translation_key_from_env() { return env_text(kTranslationKeyVariable); }

std::optional<std::string> env_text(const char* name) { return core::env_text(name); }

bool has_stored_session(CredentialStore& store) {
  return load_stored_session(store, core::system_wall_clock()).has_value();
}

std::optional<CredentialChoice> translation_credential(CredentialStore& store) {
  if (auto key = translation_key_from_env()) return CredentialChoice{CredentialChoice::Kind::key, std::move(*key)};
  if (has_stored_session(store)) return CredentialChoice{CredentialChoice::Kind::account, {}};
  return std::nullopt;
}

std::shared_ptr<Credential> make_credential(const CredentialChoice& choice, std::shared_ptr<AccountState> account) {
  if (choice.kind == CredentialChoice::Kind::key) return std::make_shared<KeyCredential>(choice.key);
  // Only the account kind needs the state; the key kind has already returned, so it works with a
  // null `account`.
  if (!account) return nullptr;
  return std::make_shared<AccountCredential>(std::move(account));
}

}  // namespace omvi::account
