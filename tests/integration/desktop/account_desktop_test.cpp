// Sign-in from a real page under Xvfb: the page listens to "auth://status",
// invokes auth_start, and the fake web account approves after two pending
// polls; then a new desktop (the program's next start) sees the sign-in in
// the keyring, and signs out through its page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "account/account_state.h"
#include "account/stored_session.h"
#include "core/json.h"
#include "platform/secret/secret_credential_store.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/services/account/fake_account_service.h"

namespace omvi::testing {
namespace {

using desktop::Json;

// What `secret-tool lookup` prints for the entry (empty when there is none).
std::string secret_tool_lookup(const std::string& service) {
  const std::string command = "secret-tool lookup service '" + service + "' user omvi-session 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(AccountDesktopTest, SignInFromAPageThenStatusAndSignOut) {
  FakeAccountService web;
  web.set_code_options({.expires_in = 900, .interval = 1});
  web.approve_after(2, {"u9", "nine@example.org"});
  ::setenv("OMVI_WEB_URL", web.base_url().c_str(), 1);
  const std::string service = "com.ulmar.omvi.test-desktop-" + std::to_string(::getpid());
  auto store = platform::secret::make_secret_credential_store(service);

  auto plan = [](std::optional<std::string>, std::shared_ptr<account::Credential>)
      -> boost::asio::awaitable<std::optional<account::AccountPlan>> {
    co_return account::AccountPlan{"pro", 1900000000, 60.0, 12.5, {}};
  };
  std::vector<Json> statuses;
  {
    DesktopHarness h({probe_window("main")});
    auto state = std::make_shared<account::AccountState>(store, h.runtime(), core::null_log_sink());
    state->fetch_plan = plan;
    h.app().states().manage(state);

    h.run([&](desktop::Desktop&) {
      ASSERT_TRUE(h.wait_count("ready", 1));
      auto started = h.page_call("main", "auth_start", Json::object());
      ASSERT_EQ(started.data["ok"], true) << started.data;
      EXPECT_EQ(started.data["value"]["userCode"], "CODE-1");
      ASSERT_TRUE(h.wait_count("auth", 1));
      ASSERT_EQ(web.count("/api/auth/device/token"), 3u) << "approved after two pending polls";
    });
    for (const auto& r : h.reports())
      if (r.kind == "auth") statuses.push_back(r.data);
  }
  ASSERT_EQ(statuses.size(), 1u) << "exactly one status";
  EXPECT_EQ(core::dump_json(statuses[0]), R"({"state":"approved","email":"nine@example.org","minutesLeft":12.5})");
  EXPECT_NE(secret_tool_lookup(service), "") << "the keyring holds the session";

  // The next start of the program finds the sign-in in the keyring.
  {
    DesktopHarness h({probe_window("main")});
    auto state = std::make_shared<account::AccountState>(store, h.runtime(), core::null_log_sink());
    state->fetch_plan = plan;
    h.app().states().manage(state);
    h.run([&](desktop::Desktop&) {
      ASSERT_TRUE(h.wait_count("ready", 1));
      auto status = h.page_call("main", "auth_status", Json{{"translationUrl", nullptr}});
      ASSERT_EQ(status.data["ok"], true) << status.data;
      EXPECT_EQ(status.data["value"]["signedIn"], true);
      EXPECT_EQ(status.data["value"]["email"], "nine@example.org");

      auto out = h.page_call("main", "auth_sign_out", Json::object());
      EXPECT_EQ(out.data["ok"], true) << out.data;
      EXPECT_EQ(out.data["value"], nullptr);
    });
  }
  EXPECT_EQ(web.count("/api/auth/sign-out"), 1u) << "the service got the notice";
  EXPECT_EQ(secret_tool_lookup(service), "") << "the keyring holds nothing";
  (void)store->clear(account::kCredentialTimeout);
}

}  // namespace
}  // namespace omvi::testing
