#include "account/credential_source.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "account/key_credential.h"

namespace omvi::account {
namespace {

// The stored sign-in as the account work writes it: session_token and web_url
// required, expires_at (Unix seconds) optional, null meaning no expiry.
TEST(StoredSessionTest, WhichStoredTextsCountAsASignedInSession) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* text;
    bool live;
  };
  const Case cases[] = {
      {R"({"session_token":"s","expires_at":1800000001,"web_url":"https://w"})", true},
      {R"({"session_token":"s","expires_at":1800000000,"web_url":"https://w"})", false},  // expires this second
      {R"({"session_token":"s","web_url":"https://w"})", true},                          // no expiry
      {R"({"session_token":"s","expires_at":null,"web_url":"https://w"})", true},        // no expiry
      {R"({"session_token":"","web_url":"","email":null,"user_id":null,"plan":"x"})", true},
      {R"({"session_token":"s","expires_at":1800000001})", false},  // no web_url
      {R"({"web_url":"https://w"})", false},
      {R"({})", false},
      {R"({"session_token":"s","expires_at":-1,"web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":1.5,"web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":1e3,"web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":"123","web_url":"https://w"})", false},
      {R"({"session_token":"s","session_token":"t","web_url":"https://w"})", false},  // repeated member
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_live_stored_session(c.text, now), c.live) << c.text;
}

TEST(KeyCredentialTest, FromEnvironmentAndTokenIsTheKey) {
  ::unsetenv(kTranslationKeyVariable);
  EXPECT_FALSE(KeyCredential::from_environment());
  ::setenv(kTranslationKeyVariable, "", 1);
  EXPECT_FALSE(KeyCredential::from_environment());
  ::setenv(kTranslationKeyVariable, "\xff\xfe", 1);
  EXPECT_FALSE(KeyCredential::from_environment()) << "not UTF-8";
  ::setenv(kTranslationKeyVariable, " key with spaces ", 1);
  auto credential = KeyCredential::from_environment();
  ::unsetenv(kTranslationKeyVariable);
  ASSERT_TRUE(credential);

  boost::asio::io_context io;
  auto token = boost::asio::co_spawn(
      io,
      [&credential]() -> boost::asio::awaitable<std::string> {
        auto result = co_await credential->access_token(/*force_refresh=*/true);
        co_return result ? *result : std::string("<failed>");
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(token.get(), " key with spaces ") << "not trimmed, no prefix";
}

}  // namespace
}  // namespace omvi::account
