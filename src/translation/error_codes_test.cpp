/*
 * The tests pin the exact user-visible texts and both restart decisions, code by code, so a change
 * to a table has to be repeated here. The first test walks one list of cases through the message
 * and restart lookups, the second checks the resumable codes against the restartable ones, and the
 * last covers the wording of the network code and the passing on of the language.
 */
#include "translation/error_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace omvi::translation {
namespace {

TEST(ErrorCodes, EveryCodeHasItsMessageAndRestartDecision) {
  struct Case {
    const char* code;
    const char* message;
    bool restartable;
  } cases[] = {
      {"network", "Couldn't reach the translation service, check your connection", true},
      {"replaced", "Omvi is translating on another device now", false},
      {"internal", "The translation service had a hiccup", true},
      {"key_invalid", "Your sign-in expired, sign in again to keep translating", false},
      {"rate_limited", "Omvi is starting too often, try again in a few seconds", false},
      {"audio_timeout", "Audio stopped reaching the translation service", true},
      {"resume_failed", "The connection dropped while moving servers", true},
      {"resume_expired", "The connection dropped while moving servers", true},
      {"resume_token_invalid", "The connection dropped while moving servers", true},
      {"frame_invalid", "The app sent something the service didn't expect", false},
      {"message_invalid", "The app sent something the service didn't expect", false},
      {"connect_failed", "Couldn't connect to the translation service", true},
      {"client_secret_invalid", "Couldn't connect to the translation service", true},
      {"finish_timeout", "Finishing took too long", false},
      {"client_too_slow", "Your connection fell behind", true},
      {"runtime_timeout", "The session reached its time limit", true},
      {"connection_lost", "The connection dropped", true},
      {"balance_exhausted", "You've used today's minutes. More come back within 24 hours", false},
      {"concurrency_limit", "Too many test translations are running at once", false},
      {"translation_failed", "Translation hit a problem", true},
      {"service_unavailable", "The translation service is briefly unavailable", true},
      {"unsupported_language", "Omvi can't translate into xx yet", false},
      {"bad_response", "Translation stopped (bad_response)", false},
      {"closed_4008", "Translation stopped (closed_4008)", false},
      {"Network", "Translation stopped (Network)", false},
      {" network", "Translation stopped ( network)", false},
      {"", "Translation stopped ()", false},
  };
  // Adds up the expected flags, not the results, so moving a code in or out of the restartable set
  // means changing both its flag and the total below.
  int restartable = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(error_message(c.code, "xx"), c.message);
    EXPECT_EQ(is_restartable_error(c.code), c.restartable);
    restartable += c.restartable;
    // The string_view makes this a comparison of characters; two plain `const char*` would compare
    // addresses. The network code is left out because its reconnecting text is a sentence of its
    // own, not the message plus a suffix.
    if (std::string_view(c.code) != "network") {
      EXPECT_EQ(reconnecting_message(c.code, "xx"), std::string(c.message) + ", reconnecting");
    }
  }
  EXPECT_EQ(restartable, 13);
}

TEST(ErrorCodes, ResumableCodesAreTheRestartableConnectionFailures) {
  const std::vector<std::string> resumable{"network",        "resume_failed",   "connect_failed",
                                           "resume_expired", "connection_lost", "resume_token_invalid"};
  for (const auto& code : resumable) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(is_resumable_error(code));
    EXPECT_TRUE(is_restartable_error(code)) << "a resumable code is always restarted";
  }
  // The first seven are restartable but not resumable, which together with the six above makes the
  // 13 restartable codes. The rest are a code that does not restart, an unknown one, one in the
  // wrong case and the empty one.
  for (const char* code : {"internal", "audio_timeout", "client_too_slow", "runtime_timeout", "translation_failed",
                           "service_unavailable", "client_secret_invalid", "key_invalid", "closed_4003", "Network",
                           ""}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(is_resumable_error(code));
  }
}

TEST(ErrorCodes, NetworkReconnectsWithoutSuffix) {
  EXPECT_EQ(reconnecting_message("network", "de"), "No internet connection, translation continues when it's back");
  // The language has to pass through to the inner message before the suffix is added.
  EXPECT_EQ(reconnecting_message("unsupported_language", "German"),
            "Omvi can't translate into German yet, reconnecting");
  // Outside a reconnect the same code keeps its table message.
  EXPECT_EQ(error_message("network", "de"), "Couldn't reach the translation service, check your connection");
}

}  // namespace
}  // namespace omvi::translation
