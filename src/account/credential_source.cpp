#include "account/credential_source.h"

#include <algorithm>
#include <cstdlib>

#include "core/env.h"
#include "core/json.h"

namespace omvi::account {

std::optional<std::string> translation_key_from_env() {
  return core::env_text(kTranslationKeyVariable);
}

bool is_live_stored_session(const std::string& text, std::chrono::system_clock::time_point now) {
  // Strict reading: a repeated member makes the text unreadable.
  const auto parsed = core::parse_json(text);
  if (!parsed) return false;
  const auto& j = *parsed;
  if (!j.is_object()) return false;
  const auto token = j.find("session_token");
  const auto web_url = j.find("web_url");
  if (token == j.end() || !token->is_string() || web_url == j.end() || !web_url->is_string()) return false;
  // expires_at: absent or null never expires; otherwise whole Unix seconds, not negative.
  const auto expires = j.find("expires_at");
  if (expires == j.end() || expires->is_null()) return true;
  if (!expires->is_number_unsigned()) return false;
  const int64_t secs = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return static_cast<uint64_t>(secs) < expires->get<uint64_t>();
}

bool has_stored_session(CredentialStore& store) {
  auto loaded = store.load(kCredentialTimeout);
  if (!loaded || !*loaded) return false;
  return is_live_stored_session(**loaded, std::chrono::system_clock::now());
}

std::optional<CredentialChoice> translation_credential(CredentialStore& store) {
  if (auto key = translation_key_from_env()) return CredentialChoice{CredentialChoice::Kind::key, std::move(*key)};
  if (has_stored_session(store)) return CredentialChoice{CredentialChoice::Kind::account, {}};
  return std::nullopt;
}

}  // namespace omvi::account
