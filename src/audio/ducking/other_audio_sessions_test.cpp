#include "audio/ducking/other_audio_sessions.h"

#include <gtest/gtest.h>

namespace omvi::audio::ducking {
namespace {

TEST(DuckingSessionId, NamesSinkProgramAndRole) {
  struct Case {
    device::Properties props;
    std::string id;
  };
  const Case cases[] = {
      {{{"application.id", "org.mozilla.firefox"}, {"application.process.binary", "firefox"},
        {"application.name", "Firefox"}, {"media.role", "video"}},
       "sink|org.mozilla.firefox|video"},
      {{{"application.process.binary", "mpv"}, {"application.name", "mpv Media Player"}}, "sink|mpv|"},
      {{{"application.name", "Zoom"}, {"media.role", "phone"}}, "sink|Zoom|phone"},
      {{{"application.id", ""}, {"application.process.binary", "vlc"}}, "sink|vlc|"},
      {{{"media.role", "music"}}, ""},  // no program: cannot be found again after a restart
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(session_identifier("sink", c.props), c.id);
}

}  // namespace
}  // namespace omvi::audio::ducking
