// Runs against the test services' unlocked gnome-keyring on the private D-Bus.
#include "platform/secret/secret_credential_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "account/credential_source.h"

namespace omvi::platform::secret {
namespace {

using namespace std::chrono_literals;

TEST(SecretCredentialStoreTest, StoresLoadsAndClearsTheSession) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the test services (scripts/test.sh)";
  // The process id in the service name gives concurrent runs separate items in the same keyring.
  auto store = make_secret_credential_store("com.ulmar.omvi.test-" + std::to_string(::getpid()));
  // Succeeds even when there is nothing to delete, and removes what an earlier run with the same
  // id may have left.
  ASSERT_TRUE(store->clear(5s));
  auto empty = store->load(5s);
  ASSERT_TRUE(empty) << empty.error();
  // Absence is a successful load with no value, not an error.
  EXPECT_FALSE(empty->has_value());
  EXPECT_FALSE(account::has_stored_session(*store));

  const std::string live = R"({"session_token":"t","expires_at":4102444800,"web_url":"https://x","email":"a@b","user_id":"u"})";
  ASSERT_TRUE(store->store(live, 5s));
  auto loaded = store->load(5s);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, live);
  EXPECT_TRUE(account::has_stored_session(*store));

  // Saved over the live session without a clear: the attributes are the same, so this replaces the
  // item rather than adding a second.
  ASSERT_TRUE(store->store(R"({"session_token":"t","expires_at":1000})", 5s));
  EXPECT_FALSE(account::has_stored_session(*store)) << "an expired sign-in counts as none";
  ASSERT_TRUE(store->clear(5s));
  EXPECT_FALSE(account::has_stored_session(*store));
}

}  // namespace
}  // namespace omvi::platform::secret

namespace omvi::platform::secret {
namespace {

// Runs in a process of its own (one CTest test per case): the session bus
// is chosen once per process.
TEST(SecretCredentialStoreTest, NoSessionBusIsReportedAsNoAccess) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/omvi-test-bus", 1);
  // Making the store contacts nothing; the bus is first needed by the save below, which then fails
  // to connect.
  auto store = make_secret_credential_store("com.ulmar.omvi.test-nobus");
  auto saved = store->store("{}", 5s);
  ASSERT_FALSE(saved);
  // Searching back from position 0 tests for a prefix; the rest is the error's own message, which
  // is not compared.
  EXPECT_EQ(saved.error().rfind("Couldn't access platform secure storage: ", 0), 0u) << saved.error();
  EXPECT_FALSE(account::has_stored_session(*store)) << "reading reports none";
}

}  // namespace
}  // namespace omvi::platform::secret
