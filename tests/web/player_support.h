// What the player's page tests and measurements share: the video they play,
// written at test time (WebM: VP8 picture, 64 x 64 grey; Opus sound, a 440 Hz
// tone) by the fixture writer the file-source tests use, the player window,
// the stand-in core's answers to the dubbing commands and the job's channel.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "audio/file/media_writer_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/web/page_stand_in.h"

namespace omvi::testing {

// Empty, or what failed.
inline std::string write_test_video(const std::filesystem::path& path, double seconds) {
  return audio::file::testing::write_media(
      path, "webm", {{.codec = "libvpx"}, {.codec = "libopus", .tone_hz = 440, .sample_rate_hz = 48000, .channels = 2}},
      seconds);
}

// The player window as the tests make it: media may start without a click.
inline desktop::WindowConfig player_window(int w = 640, int h = 360) {
  auto c = window("player", "player.html", w, h, false);
  c.autoplay = true;
  return c;
}

// The dubbing commands the page sends, answered as a running job would.
inline void answer_dub_commands(StandIn& core) {
  for (const char* c : {"dub_media", "dub_start", "dub_picture", "dub_note", "player_fit", "dub_retry", "dub_stop"})
    core.answer(c, nullptr);
  core.answer("dub_seek", 1);
}

// The channel the page passed with its last `dub_start`; none when it passed none.
inline std::optional<desktop::ChannelRef> dub_channel(DesktopHarness& h) {
  const auto starts = h.command_args("player", "dub_start");
  if (starts.empty() || !starts.back()["events"].contains("__omviChannel")) return std::nullopt;
  return desktop::ChannelRef{"player", starts.back()["events"]["__omviChannel"].get<uint64_t>()};
}

// One player window in a harness whose stand-in core answers the dubbing
// commands, a data folder of its own and a test video of `seconds` in a
// folder of its own, "NAME.webm" (`video_error` says what failed in writing
// it); the test allows it.
struct PlayerRig {
  PlayerRig(const std::string& name, double seconds)
      : dir("omvi-" + name),
        video(dir / (name + ".webm")),
        video_error(write_test_video(video, seconds)),
        h({player_window()}, "com.ulmar.omvi.test-" + name + "-" + std::to_string(::getpid()), false, embedded_pages()) {
    answer_dub_commands(core);
    h.set_stand_in([this](desktop::CommandRequest& r) { return core(r); });
  }

  TempDir dir;
  std::filesystem::path video;
  std::string video_error;
  DataDir data;
  StandIn core;
  DesktopHarness h;
};

// Page script: every value the page gives the video element's volume goes to
// window.__volume.given, and what giving it cost WebKit (ms) to
// window.__volume.cost. WebKit's own read-back is what the sound server made
// of the value, so the values given are the ones to check.
inline constexpr const char* kRecordVolumeWrites = R"JS(
  const v = document.querySelector('[data-testid=pl-video]');
  const own = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'volume');
  window.__volume = {given: [], cost: []};
  Object.defineProperty(v, 'volume', {
    get() { return own.get.call(this); },
    set(x) {
      const t0 = performance.now();
      own.set.call(this, x);
      window.__volume.cost.push(performance.now() - t0);
      window.__volume.given.push(x);
    },
    configurable: true,
  });
  return true;
)JS";

}  // namespace omvi::testing
