// Which credential the service clients use: the ULMAR_TRANSLATION_KEY key,
// else the stored sign-in, else none. Read again on every call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// True when `text` is the stored session JSON {session_token, expires_at,
// web_url, email, user_id} (session_token and web_url texts, no repeated
// member) whose expires_at (Unix seconds) is still ahead of `now`; a session
// without expires_at, or with null, never expires.
bool is_live_stored_session(const std::string& text, std::chrono::system_clock::time_point now);

// Any thread but the main one (reads the credential store). A store that
// cannot be read counts as no stored session.
bool has_stored_session(CredentialStore& store);
std::optional<CredentialChoice> translation_credential(CredentialStore& store);

}  // namespace omvi::account
