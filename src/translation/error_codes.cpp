/*
 * Each answer comes from an exact, linear search of fixed tables, with no state that changes
 * between calls. The restart decisions and the messages are looked up independently, so a new code
 * has to be entered in each table that concerns it. A code found nowhere is neither restartable
 * nor resumable, and its text falls back to one that quotes the code.
 */
#include "translation/error_codes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace omvi::translation {
namespace {

constexpr std::string_view kMovingServers = "The connection dropped while moving servers";
constexpr std::string_view kUnexpected = "The app sent something the service didn't expect";
constexpr std::string_view kCouldNotConnect = "Couldn't connect to the translation service";

// The size must match the number of entries: a larger one would add empty pairs at the end, and
// the empty code would then match one and get an empty message.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kMessages{{
    {"network", "Couldn't reach the translation service, check your connection"},
    {"replaced", "Omvi is translating on another device now"},
    {"internal", "The translation service had a hiccup"},
    {"key_invalid", "Your sign-in expired, sign in again to keep translating"},
    {"rate_limited", "Omvi is starting too often, try again in a few seconds"},
    {"audio_timeout", "Audio stopped reaching the translation service"},
    {"resume_failed", kMovingServers},
    {"resume_expired", kMovingServers},
    {"resume_token_invalid", kMovingServers},
    {"frame_invalid", kUnexpected},
    {"message_invalid", kUnexpected},
    {"connect_failed", kCouldNotConnect},
    {"client_secret_invalid", kCouldNotConnect},
    {"finish_timeout", "Finishing took too long"},
    {"client_too_slow", "Your connection fell behind"},
    {"runtime_timeout", "The session reached its time limit"},
    {"connection_lost", "The connection dropped"},
    {"balance_exhausted", "You've used today's minutes. More come back within 24 hours"},
    {"concurrency_limit", "Too many test translations are running at once"},
    {"translation_failed", "Translation hit a problem"},
    {"service_unavailable", "The translation service is briefly unavailable"},
}};

// Order has no meaning here. Of the 21 codes with a table message, the 8 absent from this list,
// such as replaced and key_invalid, do not restart.
constexpr std::array<std::string_view, 13> kRestartable{
    "network",         "internal",        "audio_timeout",      "resume_failed",       "resume_expired",
    "connect_failed",  "client_too_slow", "runtime_timeout",    "connection_lost",     "translation_failed",
    "service_unavailable", "resume_token_invalid", "client_secret_invalid"};

// Must stay a subset of kRestartable; nothing here enforces that at compile time.
constexpr std::array<std::string_view, 6> kResumable{"network",        "resume_failed",   "connect_failed",
                                                     "resume_expired", "connection_lost", "resume_token_invalid"};

}  // namespace

bool is_resumable_error(std::string_view code) {
  return std::find(kResumable.begin(), kResumable.end(), code) != kResumable.end();
}

bool is_restartable_error(std::string_view code) {
  return std::find(kRestartable.begin(), kRestartable.end(), code) != kRestartable.end();
}

std::string error_message(std::string_view code, std::string_view language) {
  // Handled before the table because its text depends on the language, which is inserted as given:
  // "German" reads well, "de" would appear as "de".
  if (code == "unsupported_language") {
    return "Omvi can't translate into " + std::string(language) + " yet";
  }
  for (const auto& [c, message] : kMessages) {
    if (c == code) return std::string(message);
  }
  return "Translation stopped (" + std::string(code) + ")";
}

// Does not check that the code is restartable; the caller decides that first.
std::string reconnecting_message(std::string_view code, std::string_view language) {
  if (code == "network") return "No internet connection, translation continues when it's back";
  return error_message(code, language) + ", reconnecting";
}

}  // namespace omvi::translation
