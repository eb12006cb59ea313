// The signed-in session as kept in the credential store: one compact JSON
// object {session_token, expires_at, web_url, email, user_id}. The one reader
// and writer of that text, and the load, save and delete of the entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/credential_store.h"
#include "core/result.h"
#include "core/wall_clock.h"

namespace omvi::account {

struct Stored {
  std::string session_token;             // the web-account bearer token; a secret
  std::optional<std::uint64_t> expires_at;  // Unix seconds from which it is expired; none: never
  std::string web_url;                   // base URL of the web service that issued it, verbatim
  std::optional<std::string> email;
  std::optional<std::string> user_id;

  bool operator==(const Stored&) const = default;
};

// The strict reading: one object (white space around it allowed), members in
// any order, unknown members ignored; a repeated member, a missing or
// non-text session_token or web_url, an expires_at that is not null or a
// non-negative integer written without fraction or exponent, a non-text
// non-null email or user_id, or trailing text make it unreadable. Any thread.
std::optional<Stored> parse_stored(std::string_view text);

// Compact JSON, all five members in the order above, none written as null.
// Any thread.
std::string write_stored(const Stored& stored);

// True when the session is still valid at Unix second `now` (expired from
// expires_at on).
bool stored_is_live(const Stored& stored, std::uint64_t now_unix_seconds);

// The stored session, or none when no entry is stored, the store cannot be
// read, the text is unreadable or the session has expired. Never changes the
// entry. Blocks up to kCredentialTimeout: any thread but the main one or a
// runtime worker.
std::optional<Stored> load_stored_session(CredentialStore& store, const core::WallClock& wall);

// As load_stored_session, but a store that cannot be read (no answer in
// time, locked) is an error (the store's text) instead of none.
Result<std::optional<Stored>, std::string> read_stored_session(CredentialStore& store, const core::WallClock& wall);

// Creates or replaces the entry; the error is the store's text. Blocking as
// load_stored_session.
Result<void, std::string> save_stored_session(CredentialStore& store, const Stored& stored);

// Removes the entry; an entry that is not there counts as removed. Blocking
// as load_stored_session.
Result<void, std::string> delete_stored_session(CredentialStore& store);

}  // namespace omvi::account
