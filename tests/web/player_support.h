// What the player's page tests and measurements share: the video they play,
// written at test time (WebM: VP8 picture, 64 x 64 grey; Opus sound, a 440 Hz
// tone) by the fixture writer the file-source tests use, the player window,
// the stand-in core's answers to the dubbing commands and the job's channel,
// and the speakers the pages play into (a null sink, recorded).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/file/media_writer_test_support.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signals.h"
#include "tests/web/page_stand_in.h"

namespace omvi::testing {

// Empty, or what failed. `beeps`: the tone sounds only for the first 40 ms
// of every second (picture time), for timing sound against the picture.
inline std::string write_test_video(const std::filesystem::path& path, double seconds, bool beeps = false) {
  return audio::file::testing::write_media(path, "webm",
                                           {{.codec = "libvpx"},
                                            {.codec = "libopus",
                                             .tone_hz = 440,
                                             .sample_rate_hz = 48000,
                                             .channels = 2,
                                             .pulse_period_s = beeps ? 1.0 : 0.0,
                                             .pulse_s = beeps ? 0.04 : 0.0}},
                                           seconds);
}

// The tone's amplitude in the video's sound (the fixture writer's).
inline constexpr double kVideoToneAmplitude = 0.5;
inline constexpr double kVideoToneHz = 440;

// Speakers of the test's own: a null sink (48 kHz, stereo) that the web views
// play into, and everything that reaches it, recorded from its monitor as
// 48 kHz mono with each chunk's arrival on the system clock. Made before the
// harness: WebKit's processes inherit PULSE_SINK from this process.
class PageSpeakers {
 public:
  static constexpr std::uint32_t kRateHz = 48000;

  explicit PageSpeakers(const std::string& name)
      : name_(name), sink_("module-null-sink sink_name=" + name + " rate=48000 channels=2") {
    if (const char* old = std::getenv("PULSE_SINK")) old_sink_ = old;
    ::setenv("PULSE_SINK", name.c_str(), 1);
    samples_.reserve(kRateHz * 240);
    arrivals_.reserve(240 * 100);
    system_ = connect_test_pulse();
    if (!system_) return;
    audio::device::RecordStreamConfig config;
    config.device = name + ".monitor";
    config.sample_rate_hz = kRateHz;
    config.num_channels = 1;
    config.fragment_ms = 10;
    config.stream_name = "page speakers";
    auto stream = system_->open_record(config, {[this](std::span<const float> x) {
                                                  std::lock_guard lock(mutex_);
                                                  samples_.insert(samples_.end(), x.begin(), x.end());
                                                  arrivals_.push_back({samples_.size(), std::chrono::system_clock::now()});
                                                },
                                                [this](std::size_t frames) {
                                                  std::lock_guard lock(mutex_);
                                                  holes_ += frames;
                                                },
                                                nullptr});
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
    if (stream) stream_ = std::move(*stream);
  }
  ~PageSpeakers() {
    stream_.reset();
    if (old_sink_) ::setenv("PULSE_SINK", old_sink_->c_str(), 1);
    else ::unsetenv("PULSE_SINK");
  }
  PageSpeakers(const PageSpeakers&) = delete;
  PageSpeakers& operator=(const PageSpeakers&) = delete;

  bool recording() const { return stream_ != nullptr; }

  // The last `span` of sound.
  std::vector<float> last(std::chrono::milliseconds span) const {
    std::lock_guard lock(mutex_);
    const auto n = std::min<std::size_t>(samples_.size(), static_cast<std::size_t>(span.count()) * kRateHz / 1000);
    return {samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end()};
  }

  // The video's tone in the last `span`: the median of its amplitude over
  // 20 ms windows.
  double tone(std::chrono::milliseconds span = std::chrono::milliseconds(300)) const {
    const auto x = last(span);
    return fit_tone_windows(x, kVideoToneHz, kRateHz, kRateHz / 50, kVideoToneAmplitude).median_amplitude;
  }

  // What was heard from the start, for a failure's message: the video's tone
  // in dB against its full level for each `step` ("-" where nearly silent),
  // and the frames the server dropped.
  std::string tone_profile(std::chrono::milliseconds step = std::chrono::milliseconds(500)) const {
    const auto heard = take();
    const auto n = static_cast<std::size_t>(step.count()) * kRateHz / 1000;
    std::string out = "heard per " + std::to_string(step.count()) + " ms (dB against the full tone):";
    for (std::size_t at = 0; n && at + n <= heard.samples.size(); at += n) {
      const auto a = fit_tone_windows(std::span(heard.samples).subspan(at, n), kVideoToneHz, kRateHz, kRateHz / 50,
                                      kVideoToneAmplitude).median_amplitude;
      char figure[16];
      if (a < kVideoToneAmplitude / 100) std::snprintf(figure, sizeof figure, " -");
      else std::snprintf(figure, sizeof figure, " %.1f", 20 * std::log10(a / kVideoToneAmplitude));
      out += figure;
    }
    return out + "; frames dropped: " + std::to_string(heard.holes);
  }

  struct Arrival {
    std::size_t samples;  // recorded up to and with this chunk
    std::chrono::system_clock::time_point at;
  };
  struct Recording {
    std::vector<float> samples;
    std::vector<Arrival> arrivals;
    std::size_t holes = 0;
  };
  Recording take() const {
    std::lock_guard lock(mutex_);
    return {samples_, arrivals_, holes_};
  }

 private:
  std::string name_;
  std::optional<std::string> old_sink_;
  ScopedModule sink_;
  std::shared_ptr<audio::device::AudioSystem> system_;
  std::unique_ptr<audio::device::RecordStream> stream_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Arrival> arrivals_;
  std::size_t holes_ = 0;
};

// Page script, run once the page is ready and before the video is given:
// asks the page for the gain route of the video's own sound (its default is
// the element's volume), read by the page whenever it would route.
inline constexpr const char* kAskGainRoute = R"JS(
  window.__omviVideoSoundRoute = 'gain';
  return true;
)JS";

// Page script, run before the video is given: the page's audio context runs
// but cannot take a media element (as in a WebKit built without it), so the
// page keeps the video's sound on the element's volume.
inline constexpr const char* kAudioCannotRouteMedia = R"JS(
  Object.defineProperty(AudioContext.prototype, 'createMediaElementSource', {value: undefined});
  return true;
)JS";

// Page script, run before the video is given: the page's audio context never
// runs (as when the autoplay policy refuses sound or no device answers): a
// stand-in that stays "suspended" and whose resume never settles, so the page
// keeps the video's sound on the element's volume and no dubbed sound plays.
inline constexpr const char* kAudioNeverRuns = R"JS(
  window.AudioContext = class {
    constructor() { this.state = 'suspended'; this.currentTime = 0; this.destination = {}; }
    resume() { return new Promise(() => {}); }
    addEventListener() {}
    createGain() {
      const gain = {value: 1, setValueAtTime() {}, setTargetAtTime() {}, cancelScheduledValues() {}};
      return {gain, connect() {}};
    }
    createBuffer(channels, length, rate) {
      const data = new Float32Array(length);
      return {length, sampleRate: rate, getChannelData: () => data};
    }
    createBufferSource() { return {buffer: null, onended: null, connect() {}, start() {}, stop() {}}; }
    createMediaElementSource() { throw new DOMException('not running', 'InvalidStateError'); }
  };
  return true;
)JS";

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

// Records the page video's events, with its time and ready state, in
// `window.__log`: what a test prints when playback stalls.
inline constexpr const char* kLogVideoEvents = R"JS(
  const v = document.querySelector('[data-testid=pl-video]');
  window.__log = [];
  for (const e of ['loadstart', 'loadedmetadata', 'durationchange', 'play', 'playing', 'pause', 'waiting', 'seeking', 'seeked', 'ended', 'stalled', 'ratechange'])
    v.addEventListener(e, () => window.__log.push(`${e} t=${v.currentTime.toFixed(2)} d=${v.duration} rs=${v.readyState}`));
  return true;
)JS";

// The page's own log (the lines it hands the core with `dub_note`), one a
// line: what a failed wait prints beside the last value it read.
inline std::string page_notes(DesktopHarness& h) {
  std::string all;
  for (const auto& n : h.command_args("player", "dub_note")) all += n.value("line", "") + "\n";
  return all;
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
  WebsiteDataDir data;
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
