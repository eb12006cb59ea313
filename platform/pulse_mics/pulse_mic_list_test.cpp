// Against the test services' PulseAudio: one microphone ("Test Microphone")
// and three null sinks, whose monitors are not microphones.
#include "pulse_mics/pulse_mic_list.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace omvi::platform {
namespace {

TEST(PulseMicListTest, ListsMicrophonesButNoMonitors) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the test services (scripts/test.sh)";
  auto names = list_pulse_microphones();
  ASSERT_TRUE(names) << names.error();
  // The whole vector is compared, so a monitor let through or a microphone listed twice fails as
  // well.
  EXPECT_EQ(*names, (std::vector<std::string>{"Test Microphone"}));
}

TEST(PulseMicListTest, IgnoredSources) {
  // The flag alone decides here. The next two cases pass false, so the name suffix and then the
  // exact description must match; "Discard" alone is not enough.
  EXPECT_TRUE(is_ignored_input_device("alsa_output.pci.monitor", "Monitor of Speakers", true));
  EXPECT_TRUE(is_ignored_input_device("speakers.MONITOR", "Speakers", false));
  EXPECT_TRUE(is_ignored_input_device("null", "Discard all samples (void)", false));
  EXPECT_FALSE(is_ignored_input_device("discard", "Discard", false));
  EXPECT_FALSE(is_ignored_input_device("omvi_mic", "Test Microphone", false));
}

// The variable must be set before the call, as the context connects to the default server, which
// libpulse takes from it.
TEST(PulseMicListTest, NoServerFailsWithinItsTimeOut) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/omvi-no-server", 1);
  auto names = list_pulse_microphones(std::chrono::milliseconds(500));
  EXPECT_FALSE(names);
}

}  // namespace
}  // namespace omvi::platform
