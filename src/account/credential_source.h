// Which credential the service clients use: the ULMAR_TRANSLATION_KEY key,
// else the stored sign-in, else none. Read again on every call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_state.h"
#include "account/credential.h"
#include "account/credential_store.h"

namespace omvi::account {

// The source of service access tokens. The token operation comes with the
// service clients; the shell only chooses the kind.
struct CredentialChoice {
  enum class Kind { key, account };
  Kind kind = Kind::key;
  std::string key;  // for Kind::key: the variable's text exactly as read
};

inline constexpr const char* kTranslationKeyVariable = "ULMAR_TRANSLATION_KEY";

// The one reading of ULMAR_TRANSLATION_KEY: its text exactly as set (not
// trimmed) when it is set, valid UTF-8 and not empty.
std::optional<std::string> translation_key_from_env();

// An environment variable's text exactly as set, when it is set, valid UTF-8
// and not empty. Any thread.
std::optional<std::string> env_text(const char* name);

// Any thread but the main one (reads the credential store). True when
// load_stored_session finds a session on the system wall clock.
bool has_stored_session(CredentialStore& store);
std::optional<CredentialChoice> translation_credential(CredentialStore& store);

// The credential of a choice: a KeyCredential holding the key, or an
// AccountCredential over the process-wide account state (none for the account
// kind when `account` is null, that is when no credential store runs). Any thread.
std::shared_ptr<Credential> make_credential(const CredentialChoice& choice, std::shared_ptr<AccountState> account);

}  // namespace omvi::account
