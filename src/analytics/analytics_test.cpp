// The analytics record against a real local collector and real files.
#include "analytics/analytics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/file_io.h"
#include "core/runtime.h"
#include "tests/services/analytics/fake_analytics_collector.h"
#include "tests/support/temp_dir.h"

namespace omvi::analytics {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnalyticsCollector;
using namespace std::chrono_literals;

using omvi::testing::TempDir;

// A failed read gives a marker text, so a comparison with the expected JSON fails visibly instead
// of comparing with an empty text.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// With no `post_timeout` the sender's own default of 30 s applies; a test passes another value
// when the limit itself matters.
std::unique_ptr<Analytics> make(const std::string& url, std::size_t capacity = 128,
                                std::chrono::milliseconds post_timeout = SenderOptions{}.timeout) {
  AnalyticsConfig config;
  config.sender.base_url = url;
  config.sender.capacity = capacity;
  config.sender.timeout = post_timeout;
  config.api_key = "phc_test";
  return std::make_unique<Analytics>(std::move(config), core::null_log_sink());
}

core::Json body_json(const std::string& body) { return core::parse_json(body).value(); }

// The fixed properties whose keys start with "$". "arch" is kept apart because other keys can sort
// between: "$set" comes after "$os" and before "arch".
constexpr const char* kFixedProps = R"("$app_version":"0.1.9","$lib":"omvi-desktop","$lib_version":"0.1.9","$os":"Linux")";

// The body with the given properties text (already in byte order around the
// fixed ones, which take the place of "%F"), for events without "arch".
std::string expected_body(const std::string& event, const std::string& distinct, std::string props = "%F") {
  // The text must contain "%F", since `replace` throws when `find` gives npos. For "$identify" the
  // id goes before the marker ("$an" sorts before "$ap") and "$set" after it.
  props.replace(props.find("%F"), 2, kFixedProps);
  return R"({"api_key":"phc_test","distinct_id":")" + distinct + R"(","event":")" + event + R"(","properties":{)" +
         props + R"(,"arch":"x86_64"}})";
}
// Sends one more event and waits for it: any body queued before it has then
// been posted too (one sender thread, first in first out).
std::vector<std::string> drain(Analytics& a, FakeAnalyticsCollector& collector) {
  // A disabled record would not send the probe, so sending is switched on for that one call and
  // then put back. The record must have been started: before that, `set_enabled` and `track` have
  // no effect.
  const bool was = a.enabled();
  a.set_enabled(true);
  a.track("probe", core::Json::object());
  a.set_enabled(was);
  const auto before = collector.bodies().size();
  (void)before;
  // The probe is queued last, so it marks the end once it is the last body received; it is removed
  // from the result. Until then the loop waits for one body more than it has seen, and a wait that
  // gives up returns a marker text that no expected list contains.
  for (;;) {
    auto bodies = collector.bodies();
    if (!bodies.empty() && body_json(bodies.back())["event"] == "probe") {
      bodies.pop_back();
      return bodies;
    }
    if (!collector.wait_bodies(bodies.size() + 1)) return {"<probe never arrived>"};
  }
}

// One saved state of the file and what a start must make of it. An event with a "from" property is
// written as the name, a space and that value.
struct StartCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  std::vector<std::string> events;  // events, in order, with properties where they have any
  bool same_id;                     // the install id is the file's
  bool enabled_after;
};

// Each row runs the whole start: `start` reads and rewrites the file and returns the events, and
// `send_start_events` queues them. The test then compares the record, the file and the bodies
// received.
TEST(AnalyticsStart, EventsAndFileForEachSavedState) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  // A file with a duplicate key, trailing text or no install id counts as a first start: new id
  // and "app_installed". A readable file keeps its id, and another version in it adds
  // "app_updated" unless sending is disabled.
  const StartCase cases[] = {
      {"first start", std::nullopt, {"app_installed", "app_opened"}, false, true},
      {"only install_id", R"({"install_id":")" + id + R"("})", {"app_opened"}, true, true},
      {"other version", R"({"install_id":")" + id + R"(","version":"0.1.7"})", {"app_updated 0.1.7", "app_opened"}, true, true},
      {"same version, extra key", R"({"install_id":")" + id + R"(","version":"0.1.9","x":1})", {"app_opened"}, true, true},
      {"duplicate enabled", R"({"install_id":")" + id + R"(","enabled":true,"enabled":true})", {"app_installed", "app_opened"}, false, true},
      {"no install_id", R"({"enabled":true})", {"app_installed", "app_opened"}, false, true},
      {"trailing text", R"({"install_id":")" + id + R"("} x)", {"app_installed", "app_opened"}, false, true},
      {"disabled", R"({"install_id":")" + id + R"(","enabled":false,"version":"0.1.7","joined":"u9"})", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and collector per row keep files and bodies of one row out of the next.
    TempDir dir;
    FakeAnalyticsCollector collector;
    auto a = make(collector.base_url());
    const fs::path file = dir.path() / "cfg" / "analytics.json";
    // Without a saved file the "cfg" directory is missing too, so the first row also checks that
    // `start` creates it.
    if (c.file) {
      fs::create_directories(file.parent_path());
      write(file, *c.file);
    }
    auto events = a->start(file);
    // No stored user: the events carry the install id as distinct id, which is checked below.
    a->send_start_events(std::nullopt, events);

    const auto record = a->record().value();
    EXPECT_EQ(record.install_id == id, c.same_id);
    // The length of a UUID in text form: 32 digits and 4 hyphens.
    EXPECT_EQ(record.install_id.size(), 36u);
    // The row is found by its name, so renaming it changes the expectation. It is the one whose
    // file holds a joined user.
    const std::string joined = std::string(c.name) == "disabled" ? R"("u9")" : "null";
    // The whole text is compared: the version becomes 0.1.9 even when disabled, and the unknown
    // key "x" is gone. This must come before `drain`, which switches sending on and so may rewrite
    // the file.
    EXPECT_EQ(read(file), R"({"install_id":")" + record.install_id + R"(","enabled":)" +
                              (c.enabled_after ? "true" : "false") + R"(,"version":"0.1.9","joined":)" + joined + "}");

    std::vector<std::string> got;
    for (const auto& body : drain(*a, collector)) {
      auto j = body_json(body);
      EXPECT_EQ(j["distinct_id"], record.install_id);
      std::string line = j["event"];
      // For the row "other version" this gives "app_updated 0.1.7".
      if (j["properties"].contains("from")) line += " " + j["properties"]["from"].get<std::string>();
      got.push_back(line);
    }
    EXPECT_EQ(got, c.events);
  }
}

TEST(AnalyticsStart, ExactBodiesAndStoredUserAsDistinctId) {
  FakeAnalyticsCollector collector;
  auto a = make(collector.base_url());
  auto events = a->start(std::nullopt);  // no configuration directory: memory only
  const auto id = a->record()->install_id;
  a->send_start_events("user-7", events);
  // Posting happens on the sender thread, so the bodies can be compared only after both have
  // arrived.
  ASSERT_TRUE(collector.wait_bodies(2));
  EXPECT_EQ(collector.bodies(), (std::vector<std::string>{expected_body("app_installed", "user-7"),
                                                          expected_body("app_opened", "user-7")}));
  EXPECT_FALSE(a->record()->path);
  // Every start without a directory is a new install.
  auto b = make(collector.base_url());
  b->start(std::nullopt);
  EXPECT_NE(b->record()->install_id, id);
}

// The user is identified between `start` and `send_start_events`; the older user passed to the
// latter must not replace the newer one, not even for the start events.
TEST(AnalyticsStart, IdentifyBeforeTheStoredUserIsReadWins) {
  FakeAnalyticsCollector collector;
  auto a = make(collector.base_url());
  a->set_enabled(false);  // before start: nothing happens
  EXPECT_TRUE(a->enabled());
  auto events = a->start(std::nullopt);
  a->identify("fresh", std::nullopt);
  a->send_start_events("stale", events);
  auto bodies = drain(*a, collector);
  ASSERT_EQ(bodies.size(), 3u);  // $identify, app_installed, app_opened
  for (const auto& b : bodies) EXPECT_EQ(body_json(b)["distinct_id"], "fresh");
}

// The second call for "u1" must add no body. The first wait would not notice one, but the count of
// two after the reset would.
TEST(Identify, OncePerUserAgainAfterReset) {
  TempDir dir;
  FakeAnalyticsCollector collector;
  auto a = make(collector.base_url());
  const fs::path file = dir.path() / "analytics.json";
  a->start(file);
  const auto first_id = a->record()->install_id;

  a->identify("u1", std::string("a@example.org"));
  a->identify("u1", std::string("a@example.org"));
  ASSERT_TRUE(collector.wait_bodies(1));
  EXPECT_EQ(collector.bodies()[0], expected_body("$identify", "u1",
                                                 R"("$anon_distinct_id":")" + first_id + R"(",%F,"$set":{"email":"a@example.org"})"));
  EXPECT_NE(read(file).find(R"("joined":"u1")"), std::string::npos);

  // A reset takes a new install id and clears the user and the joined mark, so the same user is
  // announced again, this time with the new id.
  a->reset_identity();
  const auto second_id = a->record()->install_id;
  EXPECT_NE(second_id, first_id);
  EXPECT_FALSE(a->record()->user_id);
  EXPECT_EQ(read(file), R"({"install_id":")" + second_id + R"(","enabled":true,"version":"0.1.9","joined":null})");
  a->identify("u1", std::nullopt);
  auto bodies = drain(*a, collector);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], expected_body("$identify", "u1", R"("$anon_distinct_id":")" + second_id + R"(",%F,"$set":{})"));

  // A reset with no user and nothing joined changes nothing.
  a->reset_identity();
  a->reset_identity();
  EXPECT_NE(a->record()->install_id, second_id);
  // The first of the two resets had "u1" to clear and took a new id. Nobody has been identified
  // since, so the next reset must leave this one alone.
  const auto third = a->record()->install_id;
  a->reset_identity();
  EXPECT_EQ(a->record()->install_id, third);
}

TEST(Identify, WhileDisabledKeepsTheUserForLaterEvents) {
  TempDir dir;
  FakeAnalyticsCollector collector;
  auto a = make(collector.base_url());
  a->start(dir.path() / "analytics.json");
  a->set_enabled(false);
  EXPECT_FALSE(a->enabled());
  EXPECT_NE(read(dir.path() / "analytics.json").find(R"("enabled":false)"), std::string::npos);
  a->identify("u2", std::nullopt);
  a->track("translation_started", core::Json::object());
  EXPECT_EQ(a->record()->user_id, "u2");
  // The user is remembered but not marked as joined, because no "$identify" was sent.
  EXPECT_FALSE(a->record()->joined);
  a->set_enabled(true);
  a->track("translation_stopped", core::Json::object());
  ASSERT_TRUE(collector.wait_bodies(1));
  // Bodies arrive in the order queued, so this one being first shows that nothing was kept from
  // the disabled time and that enabling sent no "$identify" of its own.
  EXPECT_EQ(collector.bodies()[0], expected_body("translation_stopped", "u2"));
}

TEST(Track, BeforeStartNothingIsSent) {
  FakeAnalyticsCollector collector;
  auto a = make(collector.base_url());
  a->track("early", core::Json::object());
  a->track_page_event("early_page", nullptr);
  a->start(std::nullopt);
  // The events returned by `start` are not passed on here, so the list must be empty apart from
  // the probe, which `drain` removes.
  auto bodies = drain(*a, collector);
  EXPECT_TRUE(bodies.empty()) << bodies.size();
}

TEST(Track, PageEventsAreFiltered) {
  FakeAnalyticsCollector collector;
  auto a = make(collector.base_url());
  a->start(std::nullopt);
  const auto id = a->record()->install_id;
  // "skip" is dropped for its null value, and the event name "1bad" is refused for its leading
  // digit.
  const core::Json props = {{"step", 2}, {"arch", "arm"}, {"skip", nullptr}};
  a->track_page_event("1bad", &props);
  a->track_page_event("onboarding_step", &props);
  auto bodies = drain(*a, collector);
  ASSERT_EQ(bodies.size(), 1u);
  // "arch" from the page is replaced; "step" sorts after it.
  EXPECT_EQ(bodies[0], R"({"api_key":"phc_test","distinct_id":")" + id +
                           R"(","event":"onboarding_step","properties":{)" + kFixedProps + R"(,"arch":"x86_64","step":2}})");
}

TEST(Track, NoCollectorAddressStillKeepsRecordAndFile) {
  TempDir dir;
  // No address, plain http to a host that is not loopback, and a scheme that is neither http nor
  // https: the sender stays inactive for all three.
  for (const std::string url : {"", "http://analytics.example.org", "ftp://127.0.0.1"}) {
    auto a = make(url);
    EXPECT_FALSE(a->sender().active()) << url;
    a->start(dir.path() / "analytics.json");
    a->track("ignored", core::Json::object());
    EXPECT_TRUE(fs::exists(dir.path() / "analytics.json"));
    // Removed so that the next address has to write the file itself.
    fs::remove(dir.path() / "analytics.json");
  }
}

TEST(Track, ACollectorThatNeverAnswersNeitherBlocksNorGrowsTheQueue) {
  FakeAnalyticsCollector collector(FakeAnalyticsCollector::Mode::never_answer);
  // One worker and one blocking thread: a post that occupied either would keep the command below
  // from finishing.
  core::Runtime runtime(core::null_log_sink(), {.num_workers = 1, .num_blocking = 1});
  {
    // A post's own limit of a day: only abandoning it can end the wait below.
    auto a = make(collector.base_url(), 4, 24h);
    a->start(std::nullopt);
    a->track("first", core::Json::object());
    // Without this wait "first" could still hold a queue place, and 7 bodies would be dropped
    // instead of 6.
    ASSERT_TRUE(collector.wait_bodies(1));  // the sender thread now waits on the collector
    for (int i = 0; i < 10; ++i) a->track("more", core::Json::object());
    // "first" has left the queue, so its 4 places take 4 of the 10 bodies and the other 6 are
    // dropped.
    EXPECT_EQ(a->sender().dropped(), 6u);
    EXPECT_EQ(a->sender().finished(), 0u);
    // Command work on the runtime is unaffected.
    auto handle = runtime.spawn("command", [](core::Runtime& rt) -> boost::asio::awaitable<void> {
      co_await rt.run_blocking([] { return 1; });
    }(runtime));
    ASSERT_TRUE(handle.join_for(20s));
    // Destroying the record abandons the hanging post: the collector never
    // answers and the post would wait a day, so a destructor that waited for
    // it would hold the test until ctest ends it.
    a.reset();
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace omvi::analytics
