// The real program's start events at a local collector: the first start of an
// installation, then a second one.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_io.h"
#include "core/json.h"
#include "tests/integration/desktop/process_support.h"
#include "tests/services/analytics/fake_analytics_collector.h"
#include "tests/support/temp_dir.h"

namespace omvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the program twice as a child process against one collector and one temporary home, so that
// the second run finds what the first one saved. Each run is stopped once the expected events have
// arrived. The settings file is then compared with the events: the install id saved by the first
// start must appear in all three.
TEST(AnalyticsProgramStart, FirstStartInstallsThenOpensASecondStartOnlyOpens) {
  FakeAnalyticsCollector collector;
  TempDir home_dir("omvi-analytics-start-home"), runtime("omvi-analytics-start-runtime");
  const std::string home = home_dir.path().string();
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_RUNTIME_DIR", runtime.path().string()},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_DATA_HOME", home + "/data"},
      {"OMVI_ANALYTICS_URL", collector.base_url()},
      {"OMVI_ANALYTICS_KEY", "phc_test_key"},
      {"OMVI_UPDATE_ENDPOINT", std::nullopt}};
  const fs::path file = fs::path(home) / "config/com.ulmar.omvi/analytics.json";

  // The count is a running total, as the collector lives through both starts: 2 after the first, 3
  // after the second. Waiting for the events before SIGTERM keeps the stop from cutting off their
  // sending.
  auto start_and_stop = [&](std::size_t bodies_expected) {
    Child program = spawn_program(program_path(), {}, env);
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(collector.wait_bodies(bodies_expected, 90s)) << "only " << collector.bodies().size() << " bodies";
    kill(program.pid, SIGTERM);
    EXPECT_EQ(wait_exit(program, 60s), 0);
  };

  start_and_stop(2);
  // Read only after the first run has exited, so the program is no longer writing it.
  const auto saved = core::parse_json(core::read_file(file).value()).value();
  const std::string install_id = saved["install_id"];
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["version"], "0.1.9");
  EXPECT_TRUE(saved["joined"].is_null());
  auto bodies = collector.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> events;
  for (const auto& body : bodies) {
    const auto j = core::parse_json(body).value();
    events.push_back(j["event"]);
    EXPECT_EQ(j["distinct_id"], install_id);
    EXPECT_EQ(j["api_key"], "phc_test_key");
    EXPECT_EQ(j["properties"]["$os"], "Linux");
    EXPECT_EQ(j["properties"]["$app_version"], "0.1.9");
  }
  // The order of arrival counts here, not just the set of names.
  EXPECT_EQ(events, (std::vector<std::string>{"app_installed", "app_opened"}));

  start_and_stop(3);
  bodies = collector.bodies();
  ASSERT_EQ(bodies.size(), 3u) << "a second start sends one event";
  // Index 2 is the second start's event, since the first start's two bodies are still in the list.
  const auto j = core::parse_json(bodies[2]).value();
  EXPECT_EQ(j["event"], "app_opened");
  EXPECT_EQ(j["distinct_id"], install_id);
}

}  // namespace
}  // namespace omvi::testing
