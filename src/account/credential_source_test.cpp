#include "account/credential_source.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "account/key_credential.h"

namespace omvi::account {
namespace {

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
