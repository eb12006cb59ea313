// The check pass and the schedule against a local release server, with
// packages written by tools/update_package and signed by the real minisign.
#include "updates/updates.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/runtime.h"
#include "tests/services/common/test_tls.h"
#include "tests/services/update/fake_release_server.h"
#include "tests/services/update/tls_release_endpoint.h"
#include "tests/support/eventually.h"
#include "tests/support/update_signing.h"

namespace omvi::updates {
namespace {

using namespace omvi::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;



// A fixed start time, so the cases can place the wall clock at exact distances from it.
const auto kStarted = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// Gives each test a release server holding three signed packages, a settable wall clock and a
// runtime. Tests choose what the server offers, run one pass with pass(), then look at `installs`,
// `announced` and the request counts.
class UpdatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 0.1.9 as the running version, the first two are updates and 0.1.5 is a real, signed
    // package that is too old.
    for (const char* v : {"0.2.0", "0.2.1", "0.1.5"}) {
      const std::string name = std::string("omvi-") + v + ".zip";
      write_text(dir / (std::string("tree-") + v) / "bin/omvi", std::string("#!/bin/sh\necho ") + v + "\n", true);
      const fs::path tool = fs::path(OMVI_BINARY_DIR) / "tools/update_package/update_package";
      ASSERT_EQ(run_command(quote(tool) + " " + quote(dir / (std::string("tree-") + v)) + " " + v + " " +
                            quote(dir / name)).code, 0);
      // Kept by version so that offer() can pair a package with the signature of another one.
      signatures[v] = minisign.sign(dir / name, false);
      HttpReply reply;
      reply.body = read_text(dir / name);
      reply.content_type = "application/zip";
      server.set_package(name, reply);
    }
  }

  // The timeouts are short so that the stalling cases end quickly; the default stall limit of 30 s
  // stays out of the way of the other tests.
  std::shared_ptr<Updates> make_updates(std::chrono::milliseconds stall = 30s) {
    UpdaterConfig config;
    config.endpoint = server.endpoint_template();
    config.public_key = minisign.key_line();
    config.current_version = "0.1.9";
    config.description_timeout = 2s;
    config.stall_timeout = stall;
    return std::make_shared<Updates>(kStarted, config, InstallLayout{dir.path() / "root", "bin/omvi", "0.1.9"},
                                     core::null_log_sink());
  }

  // `signed_as` names the version whose signature is sent; left out, the package gets its own.
  void offer(const std::string& version, const std::string& signed_as = "") {
    server.set_release(version, server.package_url("omvi-" + version + ".zip"),
                       signatures[signed_as.empty() ? version : signed_as]);
  }

  // Runs one pass to its end.
  void pass(const std::shared_ptr<Updates>& updates) {
    UpdateHooks hooks;
    hooks.wall = &wall;
    // Records the attempt and returns, so the pass carries on as it does when an install does not
    // happen.
    hooks.install_now = [this](std::shared_ptr<const ReadyUpdate> ready) -> boost::asio::awaitable<void> {
      installs.push_back(ready->release.version);
      co_return;  // refused
    };
    hooks.announce = [this](const std::string& v) { announced.push_back(v); };
    auto task = runtime.spawn("pass", check_and_download(updates, hooks, {}));
    // Waits for the task because the hooks refer to this fixture. A failed ASSERT here ends only
    // pass(), not the test that called it.
    ASSERT_TRUE(task.join_for(60s).has_value());
  }

  TempDir dir;
  // Needs dir.path(), so `dir` has to be declared before it.
  MinisignTool minisign{dir.path()};
  std::map<std::string, std::string> signatures;
  FakeReleaseServer server;
  core::ManualWallClock wall{kStarted};
  core::Runtime runtime{core::null_log_sink(), {.num_workers = 1, .num_blocking = 1}};
  std::vector<std::string> installs;
  std::vector<std::string> announced;
};

// The window includes the start and excludes its end: 179.9 s installs, 180 s does not. A wall
// clock set back before the start gives a negative age and does not install either.
TEST_F(UpdatePass, InstallsAtOnceOnlyWithinTheFirst180Seconds) {
  const struct {
    const char* name;
    std::chrono::system_clock::duration since_start;
    bool installs;
  } cases[] = {
      {"at start", 0s, true},
      {"179.9 s", 179'900ms, true},
      {"180 s", 180s, false},
      {"an hour", 1h, false},
      {"clock set back", -1s, false},
  };
  offer("0.2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installs.clear();
    announced.clear();
    // A new object for each case, so no package stored by the previous case can stop this one from
    // fetching.
    auto updates = make_updates();
    wall.set(kStarted + c.since_start);
    pass(updates);
    EXPECT_EQ(installs, c.installs ? std::vector<std::string>{"0.2.0"} : std::vector<std::string>{});
    // Installed or not, a package that is still here is kept and announced.
    EXPECT_EQ(updates->ready_version(), "0.2.0");
    EXPECT_EQ(announced, std::vector<std::string>{"0.2.0"});
  }
}

// Tells checking from fetching by the two request counters: the second pass asks for the
// description again but leaves the package count at 1, and it announces nothing new.
TEST_F(UpdatePass, SameVersionAgainIsNotFetchedANewerOneReplaces) {
  wall.set(kStarted + 1h);
  auto updates = make_updates();
  offer("0.2.0");
  pass(updates);
  EXPECT_EQ(server.package_requests(), 1u);
  pass(updates);
  EXPECT_EQ(server.description_requests(), 2u);
  EXPECT_EQ(server.package_requests(), 1u);
  EXPECT_EQ(announced, std::vector<std::string>{"0.2.0"});
  offer("0.2.1");
  pass(updates);
  EXPECT_EQ(server.package_requests(), 2u);
  EXPECT_EQ(announced, (std::vector<std::string>{"0.2.0", "0.2.1"}));
  EXPECT_EQ(updates->ready()->release.version, "0.2.1");
  // The stored bytes must equal the served file, so the newer package has really replaced the
  // older one and not just its version.
  EXPECT_EQ(updates->ready()->bytes, read_bytes(dir / "omvi-0.2.1.zip"));
  // Our own version or an older one is no update: nothing fetched.
  for (const char* v : {"0.1.9", "0.1.5"}) {
    // No package for 0.1.9 was made or signed, so 0.2.0's signature fills the field.
    offer(v, "0.2.0");
    pass(updates);
  }
  EXPECT_EQ(server.package_requests(), 2u);
}

// One package is stored first, then each case offers something that must fail. The same object is
// used throughout, so 0.2.0 has to survive all of the failures in a row.
TEST_F(UpdatePass, AFailedPassEmitsNothingAndKeepsTheStoredPackage) {
  // An hour after the start lies outside the window for installing at once, so the first pass only
  // stores and announces.
  wall.set(kStarted + 1h);
  auto updates = make_updates(/*stall=*/1s);
  offer("0.2.0");
  pass(updates);
  ASSERT_EQ(updates->ready_version(), "0.2.0");
  // Removes the announcement of 0.2.0; from here on an entry can come only from a failing case.
  announced.clear();

  HttpReply stalled_package;
  stalled_package.body = read_text(dir / "omvi-0.2.1.zip");
  // Longer than the 1 s stall limit set above, so the download has to be given up.
  stalled_package.delay = 4s;
  // Each entry changes the server just before its pass. In the older-package case the signature
  // does belong to the served bytes; what is wrong is that the description claims 0.2.1 for a
  // 0.1.5 package.
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"description 404", [&] { server.set_description(HttpReply{404, {}, "{}"}); }},
      {"description dropped", [&] { server.set_description(HttpReply{.drop = true}); }},
      {"description stalls past its 30 s (here 2 s) limit",
       [&] { server.set_description(HttpReply{200, {}, "{}", "application/json", 5s}); }},
      {"description malformed", [&] { server.set_description(HttpReply{200, {}, R"({"version":"0.2.1")"}); }},
      {"package 404", [&] { server.set_release("0.2.1", server.package_url("missing.zip"), signatures["0.2.1"]); }},
      {"package dropped",
       [&] {
         server.set_package("dropped.zip", HttpReply{.drop = true});
         server.set_release("0.2.1", server.package_url("dropped.zip"), signatures["0.2.1"]);
       }},
      {"package stalls",
       [&] {
         server.set_package("slow.zip", stalled_package);
         server.set_release("0.2.1", server.package_url("slow.zip"), signatures["0.2.1"]);
       }},
      {"signature of another package", [&] { offer("0.2.1", "0.2.0"); }},
      {"older signed package offered as newer",
       [&] { server.set_release("0.2.1", server.package_url("omvi-0.1.5.zip"), signatures["0.1.5"]); }},
      {"package over plain http to another host",
       [&] { server.set_release("0.2.1", "http://updates.example.org/p.zip", signatures["0.2.1"]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    pass(updates);
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(installs.empty());
    // The stored release is checked after every case, so the one that lost it is named in the
    // trace.
    EXPECT_EQ(updates->ready()->release.version, "0.2.0");
  }
}

// The certificate is made for "localhost" and signed by itself, so it has to be supplied as the
// trusted authority, and the host in the address has to match it too.
TEST_F(UpdatePass, OverHttpsOnlyATrustedCertificateForTheHostCounts) {
  const auto cert = omvi::testing::make_self_signed_certificate("localhost");
  const std::string package = read_text(dir / "omvi-0.2.0.zip");
  std::string package_url;  // set before the first request
  // The handler captures package_url by reference because the address can only be built once the
  // endpoint exists. Any path other than the package gets the description.
  omvi::testing::TlsReleaseEndpoint endpoint(cert, [&](const std::string& target) {
    if (target == "/packages/omvi-0.2.0.zip") return HttpReply{200, {}, package, "application/zip"};
    core::Json release = {{"version", "0.2.0"}, {"url", package_url}, {"signature", signatures["0.2.0"]}};
    return HttpReply{200, {}, release.dump()};
  });
  package_url = endpoint.url("localhost", "/packages/omvi-0.2.0.zip");
  wall.set(kStarted + 1h);
  const struct {
    const char* name;
    std::string host;
    std::string ca;
    bool fetched;
  } cases[] = {
      {"trusted, right name", "localhost", cert.cert_pem, true},
      {"not trusted", "localhost", "", false},
      {"trusted, another name", "127.0.0.1", cert.cert_pem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    announced.clear();
    UpdaterConfig config;
    config.endpoint = endpoint.url(c.host, "/updates/{{target}}-{{arch}}.json");
    config.public_key = minisign.key_line();
    config.current_version = "0.1.9";
    // The trust setting and the host in the endpoint are the only parts of the configuration that
    // vary between cases.
    config.ca_pem = c.ca;
    auto updates = std::make_shared<Updates>(kStarted, config, InstallLayout{dir.path(), "omvi", "0.1.9"},
                                             core::null_log_sink());
    pass(updates);
    EXPECT_EQ(announced, c.fetched ? std::vector<std::string>{"0.2.0"} : std::vector<std::string>{});
    EXPECT_EQ(updates->ready_version().has_value(), c.fetched);
  }
  // The refused connections add nothing to the count, which shows that they ended before a request
  // was served.
  EXPECT_EQ(endpoint.requests(), 2);  // description and package of the trusted case only
}

// Time moves only through the manual clock, in steps ending just before and exactly at each limit:
// 14 s + 1 s = 15 s, then 21599 s + 1 s = 21600 s, which is six hours.
TEST_F(UpdatePass, TaskWaits15SecondsThenEverySixHoursAfterEachPass) {
  core::ManualClock clock;
  auto updates = make_updates();
  offer("0.1.9");  // no update: each pass is one description request
  UpdateHooks hooks;
  hooks.wall = &wall;
  std::stop_source stop;
  auto task = runtime.spawn("update", update_task(updates, hooks, &clock, stop.get_token()));
  // One waiter means that the task has reached its sleep. Advancing before that would move the
  // clock while the task is not yet waiting on it.
  auto sleeping = [&] { return omvi::testing::eventually([&] { return clock.waiters() == 1; }, 20s); };
  ASSERT_TRUE(sleeping());
  clock.advance(14s);
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(server.description_requests(), 0u);
  clock.advance(1s);
  // The request is made on the runtime's thread, so the count is polled in real time instead of
  // being read once.
  ASSERT_TRUE(omvi::testing::eventually([&] { return server.description_requests() == 1; }, 20s));
  // The pass has to end and the next wait begin before the clock moves again, since the six hours
  // are counted from there.
  ASSERT_TRUE(sleeping());
  clock.advance(21'599s);
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(server.description_requests(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(omvi::testing::eventually([&] { return server.description_requests() == 2; }, 20s));
  // The task is asleep or finishing a pass here; the stop request must end it without another
  // advance of the clock.
  stop.request_stop();
  EXPECT_TRUE(task.join_for(20s).has_value());
}

// Each case must end the task by itself. The last one has both an endpoint and an install layout,
// so the absent key is what stops it.
TEST_F(UpdatePass, NoChecksOutsideAnInstallFolderOrWithoutAnEndpointOrKey) {
  core::ManualClock clock;
  UpdaterConfig config;
  config.endpoint = server.endpoint_template();
  config.current_version = "0.1.9";
  for (auto [name, with_endpoint, layout] :
       {std::tuple{"build tree", true, Result<InstallLayout, std::string>(unexpected(std::string("no updates: build")))},
        std::tuple{"no endpoint", false, Result<InstallLayout, std::string>(InstallLayout{dir.path(), "omvi", "0.1.9"})},
        std::tuple{"no update key", true, Result<InstallLayout, std::string>(InstallLayout{dir.path(), "omvi", "0.1.9"})}}) {
    SCOPED_TRACE(name);
    // A copy, so clearing the endpoint for one case does not carry over to the next.
    UpdaterConfig c = config;
    if (!with_endpoint) c.endpoint.clear();
    auto updates = std::make_shared<Updates>(kStarted, c, layout, core::null_log_sink());
    // The clock is not advanced in this test, so a task that went to sleep would not finish and
    // the join below would time out.
    auto task = runtime.spawn("update", update_task(updates, UpdateHooks{}, &clock, {}));
    ASSERT_TRUE(task.join_for(20s).has_value());  // ended at once, before any wait
    EXPECT_EQ(clock.waiters(), 0u);
  }
  EXPECT_EQ(server.description_requests(), 0u);
}

}  // namespace
}  // namespace omvi::updates
