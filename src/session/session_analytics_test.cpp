// The analytics events of a run, through a recording sender on a manual clock.
#include "session/session_analytics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace omvi::session {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::string name;
  core::Json properties;
};

class SessionAnalyticsTest : public ::testing::Test {
 protected:
  // Each sender made here appends to the same list, so events sent through separate recorders keep
  // their order. It holds the fixture by pointer and must not outlive it.
  TrackEvent recorder() {
    return [this](const std::string& name, core::Json props) { sent.push_back({name, std::move(props)}); };
  }
  core::ManualClock clock;
  std::vector<Recorded> sent;
};

TEST_F(SessionAnalyticsTest, MinutesAreTenthsRoundedHalfAwayFromZero) {
  struct Case {
    double seconds;
    core::Json minutes;
  };
  // The halves decide the rounding: 3 / 6 = 0.5 becomes 1 tenth, and 15 / 6 = 2.5 becomes 3, where
  // rounding to even would give 0.2. Just below a half, 2.999 gives 0.
  const Case cases[] = {
      {95, 1.6}, {2, 0.0}, {3, 0.1}, {15, 0.3}, {0, 0.0}, {2.999, 0.0}, {600, 10.0}, {3599.9, 60.0},
      {std::numeric_limits<double>::infinity(), nullptr}, {std::nan(""), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(minutes_json(c.seconds), c.minutes) << c.seconds;
}

TEST_F(SessionAnalyticsTest, StartedAndStoppedCarryExactlyTheirProperties) {
  const auto run = make_session_analytics(false, "call", std::nullopt, "de", clock.now());
  track_session_event(run, kTranslationStarted, core::Json::object(), recorder(), clock);
  clock.advance(95s);
  track_session_event(run, kTranslationStopped, core::Json{{"ended", "stopped"}}, recorder(), clock);
  // 96 s is exactly 16 tenths, so the third event reports 1.6 minutes like the second.
  clock.advance(1s);
  track_session_event(run, kTranslationStopped, core::Json{{"ended", "error"}, {"error", "capture"}}, recorder(), clock);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, "translation_started");
  // Comparing the dumped text also pins the order of the keys, which is the order they were added
  // in, and shows that a start has no minutes.
  EXPECT_EQ(sent[0].properties.dump(), R"({"mode":"call","from":"auto","to":"de"})");
  EXPECT_EQ(sent[1].name, "translation_stopped");
  EXPECT_EQ(sent[1].properties.dump(), R"({"mode":"call","from":"auto","to":"de","minutes":1.6,"ended":"stopped"})");
  EXPECT_EQ(sent[2].properties.dump(),
            R"({"mode":"call","from":"auto","to":"de","minutes":1.6,"ended":"error","error":"capture"})");
}

TEST_F(SessionAnalyticsTest, CallerPropertiesReplaceCommonOnesAndNonObjectsAreIgnored) {
  const auto run = make_session_analytics(false, "file", std::string("en"), "fr", clock.now());
  track_session_event(run, kTranslationStopped, core::Json{{"to", "es"}, {"minutes", 9}}, recorder(), clock);
  track_session_event(run, kTranslationStopped, core::Json::array({1, 2}), recorder(), clock);
  ASSERT_EQ(sent.size(), 2u);
  // A replaced key keeps its place, and the caller's 9 stays an integer instead of becoming 9.0.
  EXPECT_EQ(sent[0].properties.dump(), R"({"mode":"file","from":"en","to":"es","minutes":9})");
  // The array is dropped but the event still goes out; the clock has not moved, hence 0.0.
  EXPECT_EQ(sent[1].properties.dump(), R"({"mode":"file","from":"en","to":"fr","minutes":0.0})");
}

TEST_F(SessionAnalyticsTest, TestRunsSendNothingAndNoSenderDropsEverything) {
  const auto test_run = make_session_analytics(true, "me", std::string("en"), "de", clock.now());
  track_session_event(test_run, kTranslationStarted, core::Json::object(), recorder(), clock);
  track_session_event(test_run, kTranslationStopped, core::Json{{"ended", "finished"}}, recorder(), clock);
  EXPECT_TRUE(sent.empty());
  const auto run = make_session_analytics(false, "me", std::string("en"), "de", clock.now());
  // Two ways to have no sender: a callable that does nothing, and an empty function that must not
  // be called at all.
  track_session_event(run, kTranslationStarted, core::Json::object(), no_analytics(), clock);
  track_session_event(run, kTranslationStarted, core::Json::object(), TrackEvent(), clock);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SessionAnalyticsTest, AClockThatWentBackCountsAsNoTime) {
  // The start lies 30 s ahead of the clock. Without the clamp to zero, -30 / 6 = -5 tenths would
  // be reported as -0.5 minutes.
  const auto run = make_session_analytics(false, "media", std::nullopt, "ja", clock.now() + 30s);
  track_session_event(run, kTranslationStopped, core::Json::object(), recorder(), clock);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].properties["minutes"], 0.0);
}

}  // namespace
}  // namespace omvi::session
