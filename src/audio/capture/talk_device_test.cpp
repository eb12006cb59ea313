/*
 * Runs find_talk_device over a table of name lists and pins the exact JSON of a found and an empty
 * result. No sound system is needed, as the names are passed in directly.
 */
#include "audio/capture/talk_device.h"

#include <gtest/gtest.h>

namespace omvi::audio::capture {
namespace {

TEST(TalkDevicePairs, FirstKnownPairPresentWins) {
  struct Case {
    const char* what;
    std::vector<std::string> playback, recording;
    TalkDevice expected;
  };
  // An expected {} is the default TalkDevice: not found, no name, not ours. In the row with both
  // BlackHole and Omvi names, BlackHole is listed first but Omvi's pair is expected, so the
  // table's order decides and not the device order.
  const Case cases[] = {
      {"a cable with driver descriptions",
       {"Speakers", "CABLE Input (VB-Audio Virtual Cable)"},
       {"Mic", "CABLE Output (VB-Audio Virtual Cable)"},
       {true, "CABLE Output (VB-Audio Virtual Cable)", false}},
      {"a recording side without its playback partner", {"Speakers"}, {"CABLE Output"}, {}},
      {"our own pair wins over BlackHole",
       {"BlackHole 2ch", "Omvi Mic Feed"},
       {"BlackHole 2ch", "Omvi Mic"},
       {true, "Omvi Mic", true}},
      {"a name going on without \" (\" does not match", {"BlackHole 2ch extra"}, {"BlackHole 2ch extra"}, {}},
      {"the first matching recording name is reported",
       {"BlackHole 16ch"},
       {"BlackHole 16ch (a)", "BlackHole 16ch (b)"},
       {true, "BlackHole 16ch (a)", false}},
      {"nothing at all", {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_talk_device(c.playback, c.recording), c.expected) << c.what;
  EXPECT_EQ(talk_device_json({}).dump(), R"({"found":false,"name":null,"ours":false})");
  EXPECT_EQ(talk_device_json({true, "Omvi Mic", true}).dump(), R"({"found":true,"name":"Omvi Mic","ours":true})");
}

}  // namespace
}  // namespace omvi::audio::capture
