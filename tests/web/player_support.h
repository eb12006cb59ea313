// What the player's page tests and measurements share: the video they play,
// written at test time (WebM: VP8 picture, 64 x 64 grey; Opus sound, a 440 Hz
// tone) by the fixture writer the file-source tests use, the player window,
// the stand-in core's answers to the dubbing commands and the job's channel,
// and the speakers the pages play into (a null sink, recorded).
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/common/wav_file.h"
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
// play into, and everything that reaches it, recorded from its monitor: each
// speaker (left, right) and their mean, 48 kHz, with each chunk's arrival on
// the system clock. Made before the harness: WebKit's processes inherit
// PULSE_SINK from this process.
class PageSpeakers {
 public:
  static constexpr std::uint32_t kRateHz = 48000;

  explicit PageSpeakers(const std::string& name)
      : name_(name), sink_("module-null-sink sink_name=" + name + " rate=48000 channels=2") {
    if (const char* old = std::getenv("PULSE_SINK")) old_sink_ = old;
    ::setenv("PULSE_SINK", name.c_str(), 1);
    for (auto* v : {&samples_, &left_, &right_}) v->reserve(kRateHz * 240);
    arrivals_.reserve(240 * 100);
    system_ = connect_test_pulse();
    if (!system_) return;
    audio::device::RecordStreamConfig config;
    config.device = name + ".monitor";
    config.sample_rate_hz = kRateHz;
    config.num_channels = 2;
    config.fragment_ms = 10;
    config.stream_name = "page speakers";
    auto stream = system_->open_record(config, {[this](std::span<const float> x) {
                                                  std::lock_guard lock(mutex_);
                                                  for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
                                                    left_.push_back(x[i]);
                                                    right_.push_back(x[i + 1]);
                                                    samples_.push_back(0.5f * (x[i] + x[i + 1]));
                                                  }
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

  // The video's tone as each speaker played it in the last `span`: the median
  // of its amplitude over 20 ms windows, left and right. Each speaker is
  // judged on its own: WebKit's route through an audio context can set one
  // channel a few milliseconds behind the other, which a mix of the two would
  // hear as a lower level (the two copies of the tone partly cancel) though
  // each speaker plays it at its level.
  std::array<double, 2> tones(std::chrono::milliseconds span = std::chrono::milliseconds(300)) const {
    std::lock_guard lock(mutex_);
    const auto n = std::min<std::size_t>(left_.size(), static_cast<std::size_t>(span.count()) * kRateHz / 1000);
    const auto tail = [n](const std::vector<float>& v) { return std::span(v).subspan(v.size() - n); };
    return {tone_of(tail(left_)), tone_of(tail(right_))};
  }

  // Whether both speakers played the video's tone at `amplitude` (within
  // 1 dB) for most of the last `span`: at least 60 % of its 20 ms windows on
  // each, so that an onset or a fade passing through the level is not taken
  // for it, while a few gaps in the sound are let through.
  bool steady(double amplitude, std::chrono::milliseconds span = std::chrono::milliseconds(300)) const {
    std::lock_guard lock(mutex_);
    const std::size_t window = kRateHz / 50;
    const auto n = std::min<std::size_t>(left_.size(), static_cast<std::size_t>(span.count()) * kRateHz / 1000) / window * window;
    if (n == 0) return false;
    for (const auto* v : {&left_, &right_}) {
      const auto x = std::span(*v).subspan(v->size() - n);
      std::size_t in = 0;
      for (std::size_t at = 0; at < n; at += window)
        in += std::abs(20 * std::log10(std::max(1e-9, fit_tone(x.subspan(at, window), kVideoToneHz, kRateHz).amplitude) /
                                       amplitude)) < 1.0;
      if (10 * in < 6 * (n / window)) return false;
    }
    return true;
  }

  // Whether anything sounded on either speaker in the last `span`.
  bool sounding(std::chrono::milliseconds span = std::chrono::milliseconds(300)) const {
    std::lock_guard lock(mutex_);
    const auto n = std::min<std::size_t>(left_.size(), static_cast<std::size_t>(span.count()) * kRateHz / 1000);
    const double floor = kVideoToneAmplitude / std::sqrt(2.0) / 100;
    return n > 0 && (rms(std::span(left_).subspan(left_.size() - n)) >= floor ||
                     rms(std::span(right_).subspan(right_.size() - n)) >= floor);
  }

  // What was heard from the start, for a failure's message, for each `step`:
  // the video's tone in dB against its full level on each speaker ("-" where
  // nearly silent), the level of whatever sounded (RMS, any frequency, both
  // speakers), how many of its 20 ms windows were nearly silent (gaps in
  // what reached the sink), and how far (samples at 48 kHz, modulo the
  // tone's period) the right speaker played the tone behind the left; then
  // how long anything sounded in all, and the frames the server dropped. A
  // tone low by as much as the level, without gaps, is a level change; a tone
  // low with silent windows is sound that came in pieces; less sound in all
  // than the video played is sound lost on its way to the speakers.
  std::string tone_profile(std::chrono::milliseconds step = std::chrono::milliseconds(500)) const {
    const auto heard = take();
    const auto n = static_cast<std::size_t>(step.count()) * kRateHz / 1000;
    const std::size_t window = kRateHz / 50;
    const double full_rms = kVideoToneAmplitude / std::sqrt(2.0);
    std::string left = "heard per " + std::to_string(step.count()) + " ms, the tone on the left (dB against its full level):";
    std::string right = "the tone on the right:";
    std::string level = "the level of all sound (RMS, dB against the full tone's):";
    std::string gaps = "nearly silent 20 ms windows (%):";
    std::string lag = "the right speaker behind the left (samples):";
    const auto figure = [](double x, double floor) {
      char text[16];
      if (x < floor) std::snprintf(text, sizeof text, " -");
      else std::snprintf(text, sizeof text, " %.1f", 20 * std::log10(x));
      return std::string(text);
    };
    std::size_t sounding = 0;
    for (std::size_t w = 0; w + window <= heard.samples.size(); w += window)
      sounding += rms(std::span(heard.samples).subspan(w, window)) >= full_rms / 100;
    for (std::size_t at = 0; n && at + n <= heard.samples.size(); at += n) {
      const auto part = std::span(heard.samples).subspan(at, n);
      const auto l = std::span(heard.left).subspan(at, n), r = std::span(heard.right).subspan(at, n);
      left += figure(tone_of(l) / kVideoToneAmplitude, 0.01);
      right += figure(tone_of(r) / kVideoToneAmplitude, 0.01);
      level += figure(std::sqrt(0.5 * (rms(l) * rms(l) + rms(r) * rms(r))) / full_rms, 0.01);
      std::size_t silent = 0;
      for (std::size_t w = 0; w + window <= n; w += window) silent += rms(part.subspan(w, window)) < full_rms / 100;
      gaps += " " + std::to_string(100 * silent / (n / window));
      const auto d = channel_lag(l, r);
      lag += d ? " " + std::to_string(*d) : std::string(" -");
    }
    char total[64];
    std::snprintf(total, sizeof total, "sound heard in all: %.1f s", static_cast<double>(sounding) / 50);
    return left + "\n" + right + "\n" + level + "\n" + gaps + "\n" + lag + "\n" + total +
           "; frames dropped: " + std::to_string(heard.holes);
  }

  // Writes what was heard to `path` (48 kHz stereo WAV), for listening to a failed run.
  std::string save(const std::filesystem::path& path) const {
    const auto heard = take();
    std::vector<float> both(2 * heard.left.size());
    for (std::size_t i = 0; i < heard.left.size(); ++i) {
      both[2 * i] = heard.left[i];
      both[2 * i + 1] = heard.right[i];
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const auto written = audio::common::write_wav(path, both, 2, kRateHz);
    return written ? "what the speakers heard: " + path.string() : "could not write " + path.string() + ": " + written.error();
  }

  struct Arrival {
    std::size_t samples;  // recorded up to and with this chunk
    std::chrono::system_clock::time_point at;
  };
  struct Recording {
    std::vector<float> samples;  // the mean of the speakers
    std::vector<float> left, right;
    std::vector<Arrival> arrivals;
    std::size_t holes = 0;
  };
  Recording take() const {
    std::lock_guard lock(mutex_);
    return {samples_, left_, right_, arrivals_, holes_};
  }

 private:
  static double tone_of(std::span<const float> x) {
    return fit_tone_windows(x, kVideoToneHz, kRateHz, kRateHz / 50, kVideoToneAmplitude).median_amplitude;
  }
  // Where the right channel best matches the left, delayed by up to half the
  // tone's period either way (positive: the right plays later): a delay of
  // the tone itself is seen only modulo its period. None over silence.
  static std::optional<int> channel_lag(std::span<const float> l, std::span<const float> r) {
    constexpr int kMax = static_cast<int>(kRateHz / kVideoToneHz / 2);
    if (l.size() <= 2 * kMax || rms(l) < kVideoToneAmplitude / 100 || rms(r) < kVideoToneAmplitude / 100) return std::nullopt;
    int best = 0;
    double most = -1e300;
    for (int d = -kMax; d <= kMax; ++d) {
      double sum = 0;
      for (std::size_t i = kMax; i + kMax < l.size(); ++i) sum += static_cast<double>(l[i]) * r[i + d];
      if (sum > most) most = sum, best = d;
    }
    return best;
  }

  std::string name_;
  std::optional<std::string> old_sink_;
  ScopedModule sink_;
  std::shared_ptr<audio::device::AudioSystem> system_;
  std::unique_ptr<audio::device::RecordStream> stream_;
  mutable std::mutex mutex_;
  std::vector<float> samples_, left_, right_;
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

// Page script, run before the video is given: the gain node the page routes
// the video's sound into is kept as window.__mediaGain, and each level its
// fades head for in window.__mediaGainTargets, so that a test can read the
// levels the page set on the gain route (`gain.value` follows the node's
// automation on the audio clock).
inline constexpr const char* kKeepMediaGain = R"JS(
  const make = AudioContext.prototype.createMediaElementSource;
  if (typeof make !== 'function') return true;
  AudioContext.prototype.createMediaElementSource = function (el) {
    const source = make.call(this, el);
    const connect = source.connect.bind(source);
    source.connect = (to, ...rest) => {
      window.__mediaGain = to;
      window.__mediaGainTargets = [];
      const param = to.gain;
      const glide = param.setTargetAtTime.bind(param);
      param.setTargetAtTime = (target, ...more) => {
        window.__mediaGainTargets.push(target);
        return glide(target, ...more);
      };
      return connect(to, ...rest);
    };
    return source;
  };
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
