/*
 * Checks how the environment's key becomes a credential and which class make_credential builds for
 * each kind of choice. The key test changes the process environment and unsets the variable again
 * once the key has been read.
 */
#include "account/credential_source.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "account/account_credential.h"
#include "account/key_credential.h"
#include "core/runtime.h"

namespace omvi::account {
namespace {

TEST(KeyCredentialTest, FromEnvironmentAndTokenIsTheKey) {
  ::unsetenv(kTranslationKeyVariable);
  EXPECT_FALSE(KeyCredential::from_environment());
  ::setenv(kTranslationKeyVariable, "", 1);
  EXPECT_FALSE(KeyCredential::from_environment());
  ::setenv(kTranslationKeyVariable, "\xff\xfe", 1);
  // The bytes FF and FE never occur in valid UTF-8, so this text is set and not empty but still
  // unusable.
  EXPECT_FALSE(KeyCredential::from_environment()) << "not UTF-8";
  ::setenv(kTranslationKeyVariable, " key with spaces ", 1);
  auto credential = KeyCredential::from_environment();
  ::unsetenv(kTranslationKeyVariable);
  // The variable is already unset here, so a fatal failure does not leak it into later tests.
  ASSERT_TRUE(credential);

  boost::asio::io_context io;
  auto token = boost::asio::co_spawn(
      io,
      [&credential]() -> boost::asio::awaitable<std::string> {
        // Asking for a forced refresh shows that the flag does not alter a static key.
        auto result = co_await credential->access_token(/*force_refresh=*/true);
        co_return result ? *result : std::string("<failed>");
      },
      boost::asio::use_future);
  // Returns once the coroutine has finished, so the future is ready below.
  io.run();
  EXPECT_EQ(token.get(), " key with spaces ") << "not trimmed, no prefix";
}

TEST(MakeCredentialTest, TheKeyKindHoldsTheKeyAndTheAccountKindNeedsTheAccountState) {
  auto key = make_credential(CredentialChoice{CredentialChoice::Kind::key, "k"}, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<KeyCredential>(key));
  EXPECT_FALSE(make_credential(CredentialChoice{CredentialChoice::Kind::account, {}}, nullptr));
  core::Runtime runtime(core::null_log_sink(), {.num_workers = 1, .num_blocking = 1});
  // A null store is enough, since the test looks only at the type of the credential and never asks
  // it for a token.
  auto state = std::make_shared<AccountState>(nullptr, runtime, core::null_log_sink());
  auto account = make_credential(CredentialChoice{CredentialChoice::Kind::account, {}}, state);
  EXPECT_TRUE(std::dynamic_pointer_cast<AccountCredential>(account));
}

}  // namespace
}  // namespace omvi::account
