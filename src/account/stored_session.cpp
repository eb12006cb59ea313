/*
 * Converts a session to and from its JSON text and moves that text through a CredentialStore.
 * Reading passes three gates: the store's answer, the strict parse and the expiry check.
 * read_stored_session keeps a store failure apart from the other outcomes, while
 * load_stored_session folds it into none. Saving and deleting hand back the store's own result.
 */
#include "account/stored_session.h"

#include "account/web_request.h"
#include "core/json.h"

namespace omvi::account {

std::optional<Stored> parse_stored(std::string_view text) {
  const auto parsed = parse_object(text);
  if (!parsed) return std::nullopt;
  const auto& j = *parsed;
  auto token = string_member(j, "session_token");
  auto web_url = string_member(j, "web_url");
  if (!token || !web_url) return std::nullopt;
  Stored out;
  out.session_token = std::move(*token);
  out.web_url = std::move(*web_url);
  // These readers return false only for a wrong type; an absent or null member leaves the field
  // empty. One ill-typed optional member therefore rejects the session as a whole.
  if (!read_optional_unsigned(j, "expires_at", out.expires_at) || !read_optional_string(j, "email", out.email) ||
      !read_optional_string(j, "user_id", out.user_id))
    return std::nullopt;
  return out;
}

std::string write_stored(const Stored& stored) {
  core::Json j = core::Json::object();
  j["session_token"] = stored.session_token;
  j["expires_at"] = stored.expires_at ? core::Json(*stored.expires_at) : core::Json(nullptr);
  j["web_url"] = stored.web_url;
  j["email"] = stored.email ? core::Json(*stored.email) : core::Json(nullptr);
  j["user_id"] = stored.user_id ? core::Json(*stored.user_id) : core::Json(nullptr);
  return core::dump_json(j);
}

bool stored_is_live(const Stored& stored, std::uint64_t now_unix_seconds) {
  // With expires_at 1800000000 the session is live at 1799999999 and expired at 1800000000.
  return !stored.expires_at || now_unix_seconds < *stored.expires_at;
}

Result<std::optional<Stored>, std::string> read_stored_session(CredentialStore& store, const core::WallClock& wall) {
  auto loaded = store.load(kCredentialTimeout);
  if (!loaded) return unexpected(std::move(loaded).error());
  // Two layers: the outer result says whether the store answered, the inner optional whether it
  // holds an entry.
  if (!*loaded) return std::optional<Stored>();
  auto stored = parse_stored(**loaded);
  if (!stored || !stored_is_live(*stored, wall.unix_seconds())) return std::optional<Stored>();
  return stored;
}

std::optional<Stored> load_stored_session(CredentialStore& store, const core::WallClock& wall) {
  auto read = read_stored_session(store, wall);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<void, std::string> save_stored_session(CredentialStore& store, const Stored& stored) {
  return store.store(write_stored(stored), kCredentialTimeout);
}

Result<void, std::string> delete_stored_session(CredentialStore& store) { return store.clear(kCredentialTimeout); }

}  // namespace omvi::account
