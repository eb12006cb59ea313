#include "account/stored_session.h"

#include "core/json.h"

namespace omvi::account {
namespace {

bool optional_text(const core::Json& object, const char* name, std::optional<std::string>& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Stored> parse_stored(std::string_view text) {
  // parse_json refuses repeated members and trailing text.
  const auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  const auto token = j.find("session_token");
  const auto web_url = j.find("web_url");
  if (token == j.end() || !token->is_string() || web_url == j.end() || !web_url->is_string()) return std::nullopt;
  Stored out;
  out.session_token = token->get<std::string>();
  out.web_url = web_url->get<std::string>();
  // Only an integer literal reads as unsigned: -1, 1.5 and 1e3 do not.
  if (const auto expires = j.find("expires_at"); expires != j.end() && !expires->is_null()) {
    if (!expires->is_number_unsigned()) return std::nullopt;
    out.expires_at = expires->get<std::uint64_t>();
  }
  if (!optional_text(j, "email", out.email) || !optional_text(j, "user_id", out.user_id)) return std::nullopt;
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
  return !stored.expires_at || now_unix_seconds < *stored.expires_at;
}

Result<std::optional<Stored>, std::string> read_stored_session(CredentialStore& store, const core::WallClock& wall) {
  auto loaded = store.load(kCredentialTimeout);
  if (!loaded) return unexpected(std::move(loaded).error());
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
