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

  // Bounded by our own time-out (kCredentialTimeout), not by the bus's much
  // longer one or by the daemon coming back: the read ends with the time-out's
  // own text while the daemon is still stopped.
  auto read = read_stored_session(*store, wall);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Platform secure storage failure: the secret service did not answer in time");
  EXPECT_FALSE(load_stored_session(*store, wall));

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
