// A keyring that stops answering (its daemon stopped with SIGSTOP): reading
// gives none within the time-out, saving gives the store's error, and the
// account credential reports "unavailable", not "signed out".
#include <gtest/gtest.h>

#include "account/account_credential.h"
#include "tests/integration/account/account_test_support.h"
#include "tests/support/stopped_keyring.h"

namespace omvi::account::flow_test {
namespace {

class KeyringStallTest : public AccountTest {};

TEST_F(KeyringStallTest, AStalledKeyringIsUnavailableNotSignedOut) {
  sign_in_directly();
  const pid_t pid = omvi::testing::services_keyring_pid();
  ASSERT_GT(pid, 0) << "needs the test services' keyring (scripts/services.sh)";
  omvi::testing::StoppedDaemon stopped(pid);
  ASSERT_TRUE(stopped.stopped());

  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(load_stored_session(*store, wall));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kCredentialTimeout + 5s) << "bounded by the time-out";

  auto saved = save_stored_session(*store, Stored{"t", std::nullopt, "https://w", std::nullopt, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Platform secure storage failure: ", 0), 0u) << saved.error();

  auto token = run(AccountCredential(state).access_token(false));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), CredentialError::unavailable);
  EXPECT_EQ(web.count("/api/auth/token"), 0u);
}

}  // namespace
}  // namespace omvi::account::flow_test
