// A live run end to end: the program's own composition of the run's
// neighbours (shell::make_session_services) on the test services' PulseAudio
// and the local fake translation service in conversation mode, over real
// sockets. Tone bursts go into "Microphone Feed", whose monitor is "Test
// Microphone"; the service answers each burst with captions and a 400 Hz
// tone, which the run plays on "Test Speakers", the default sink. Every wait
// is on what the pages, the service or the speakers' monitor have seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "core/async_test_support.h"
#include "core/runtime.h"
#include "platform/proc/proc_process_table.h"
#include "session/run_session.h"
#include "session/run_slot.h"
#include "session/session_test_rig.h"
#include "shell/audio_services.h"
#include "shell/live_run_services.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/support/eventually.h"
#include "tests/support/test_signals.h"

namespace omvi::session {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using omvi::testing::FakeTranslationService;
using testing::Recorded;

// The echo models load and both capture sources start before the first
// frame: on two busy cores that alone has taken most of a minute.
constexpr auto kWait = std::chrono::milliseconds(120s);
constexpr double kServiceToneHz = 400.0;
constexpr std::uint32_t kMonitorRate = 24000;

// 300 ms of a 1 kHz tone, then 700 ms of exact silence (the fake counts an
// utterance as loud frames followed by frames of zeros), at 48 kHz.
std::vector<float> tone_bursts() {
  std::vector<float> out(48000, 0.f);
  for (std::size_t i = 0; i < 14400; ++i)
    out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  return out;
}

// Records a sink's monitor into storage made up front (the callback runs on
// the server's real-time thread and allocates nothing).
class MonitorRecorder {
 public:
  MonitorRecorder(audio::device::AudioSystem& system, const std::string& monitor) : samples_(kMonitorRate * 600) {
    audio::device::RecordStreamConfig config;
    config.device = monitor;
    config.sample_rate_hz = kMonitorRate;
    config.num_channels = 1;
    config.stream_name = "test monitor";
    auto stream = system.open_record(config, {[this](std::span<const float> data) {
                                                 std::size_t at = written_.load(std::memory_order_relaxed);
                                                 for (float x : data) {
                                                   if (at == samples_.size()) break;
                                                   samples_[at++] = x;
                                                 }
                                                 written_.store(at, std::memory_order_release);
                                               },
                                               nullptr, nullptr});
    EXPECT_TRUE(stream) << "cannot record " << monitor;
    if (stream) stream_ = std::move(*stream);
  }

  // Whether some 40 ms window from `from` on holds the tone clearly; `from`
  // moves past the windows looked at, so that a poll looks only at what is
  // new. The service answers with 100 ms of tone, which the speakers may
  // play in pieces when a frame comes late: a window must fit inside one
  // piece (a window half tone, half silence fits at about 0 dB), so windows
  // are short and start every 10 ms.
  bool heard_tone(double freq_hz, std::size_t& from) const {
    const std::size_t end = written_.load(std::memory_order_acquire);
    constexpr std::size_t window = kMonitorRate / 25;
    constexpr std::size_t hop = kMonitorRate / 100;
    for (; from + window <= end; from += hop) {
      const auto fit = omvi::testing::fit_tone({samples_.data() + from, window}, freq_hz, kMonitorRate);
      if (fit.amplitude > 0.02 && fit.snr_db > 10.0) return true;
    }
    return false;
  }
  std::size_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> written_{0};
  std::unique_ptr<audio::device::RecordStream> stream_;
};

bool loud(const FakeTranslationService::Frame& f) {
  for (auto s : f.samples)
    if (s != 0) return true;
  return false;
}

class LiveSessionPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    omvi::testing::require_pulse();
    ::setenv("ULMAR_TRANSLATION_KEY", "test-key", 1);
    ::unsetenv("ULMAR_TRANSLATION_TEST");
    service.set_conversation(FakeTranslationService::Conversation{});
    system = omvi::testing::connect_test_pulse();
    ASSERT_TRUE(system);
    std::shared_ptr<audio::device::ProcessTable> processes = platform::proc::make_proc_process_table();
    audio_services = shell::make_audio_services(system, processes, std::nullopt, std::nullopt, core::steady_clock(),
                                                core::null_log_sink());
    audio_services->runtime = &runtime;
    services = shell::make_session_services(audio_services, processes);
    services->runtime = &runtime;
    services->diagnostic = [this](const std::string& line) { lines.add(line); };
  }
  void TearDown() override {
    stop();
    ::unsetenv("ULMAR_TRANSLATION_KEY");
    runtime.shutdown(30s);
  }

  void stop() {
    auto stop = stop_current_run(*state, core::steady_clock());
    core::testing::run_on(runtime.executor(), std::move(stop), 60s);
  }
  void pause(bool paused) {
    auto change = set_paused(*state, paused, core::steady_clock());
    core::testing::run_on(runtime.executor(), std::move(change), 60s);
  }

  std::vector<core::Json> of_type(const std::string& type) const {
    std::vector<core::Json> out;
    for (auto& p : events->all())
      if (p["type"] == type) out.push_back(p);
    return out;
  }
  bool has_level(const char* key) const {
    for (const auto& p : of_type("levels"))
      if (p.contains(key) && p[key].is_number() && p[key].get<double>() > 0) return true;
    return false;
  }
  // A final caption whose id begins with `prefix`.
  std::optional<core::Json> final_segment(const std::string& prefix) const {
    for (const auto& p : of_type("segment"))
      if (p["id"].get<std::string>().rfind(prefix, 0) == 0 && p["final"] == true) return p;
    return std::nullopt;
  }
  std::size_t cancels() const {
    std::size_t n = 0;
    for (const auto& t : service.texts())
      if (t.find("\"cancel\"") != std::string::npos) ++n;
    return n;
  }
  std::string log() const {
    std::string out;
    for (const auto& p : events->all()) out += p.dump() + "\n";
    for (const auto& l : lines.all()) out += "diagnostic: " + l + "\n";
    return out;
  }

  FakeTranslationService service;
  core::Runtime runtime{core::null_log_sink(), {.num_workers = 2, .num_blocking = 4, .name = "live"}};
  std::shared_ptr<audio::device::AudioSystem> system;
  std::shared_ptr<shell::AudioServices> audio_services;
  std::shared_ptr<SessionServices> services;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<Recorded<core::Json>> events = std::make_shared<Recorded<core::Json>>();
  Recorded<std::string> lines;
};

TEST_F(LiveSessionPulseTest, SpeechGoesOutTranslationsComeBackPauseResumesAndStopEndsIdle) {
  MonitorRecorder speakers(*system, "omvi_speakers.monitor");
  omvi::testing::ForeignPlayer talker("", "omvi_mic_feed", tone_bursts(), /*loop=*/true, /*own_child=*/true);

  core::Json o{{"kind", "me"},         {"runId", "e2e"},        {"yourLang", "en"},
               {"theirLang", "de"},    {"speakForMe", false},   {"micDevice", "Test Microphone"},
               {"translationUrl", service.base_url()}};
  auto options = read_start_options(o);
  ASSERT_TRUE(options) << options.error();
  auto started = testing::start_and_wait(runtime, services, state, events, std::move(*options));
  ASSERT_TRUE(started) << "the start did not answer";
  ASSERT_TRUE(*started) << started->error() << "\n" << log();

  // Live, with the microphone's level and speech reaching the service.
  ASSERT_TRUE(eventually([&] { return !of_type("status").empty() && of_type("status").back()["state"] == "live"; },
                         kWait))
      << log();
  EXPECT_EQ(of_type("status").front()["state"], "connecting");
  EXPECT_EQ(of_type("status").back()["demo"], false);
  ASSERT_TRUE(eventually([&] { return service.stream_sessions().size() == 1; }, kWait)) << log();
  const std::string first_session = service.stream_sessions().front();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& f : service.session_frames(first_session))
          if (loud(f)) return true;
        return false;
      },
      kWait))
      << "no speech reached the service\n" << log();
  ASSERT_TRUE(eventually([&] { return has_level("mic"); }, kWait)) << log();

  // The service's answer: captions for the pages, its speech on the speakers.
  ASSERT_TRUE(eventually([&] { return final_segment("p0-").has_value(); }, kWait)) << log();
  const auto caption = *final_segment("p0-");
  EXPECT_EQ(caption["speaker"], "you");
  EXPECT_FALSE(caption["translation"].get<std::string>().empty()) << caption.dump();
  ASSERT_TRUE(eventually([&] { return has_level("voice"); }, kWait)) << log();
  std::size_t looked_at = 0;
  ASSERT_TRUE(eventually([&] { return speakers.heard_tone(kServiceToneHz, looked_at); }, kWait))
      << "the service's speech did not reach Test Speakers (" << speakers.written() << " samples recorded)";

  // A resume drop: the service asks the client to reconnect, and the same
  // service session goes on.
  service.force_drop({FakeTranslationService::DropKind::reconnect});
  ASSERT_TRUE(eventually([&] { return service.forced_drops_pending() == 0; }, kWait));
  const std::size_t before_resume_drop = service.session_frames(first_session).size();
  ASSERT_TRUE(eventually([&] { return service.session_frames(first_session).size() > before_resume_drop + 50; }, kWait))
      << "the service session did not go on after the resume drop\n" << log();

  // A TCP drop: the task restarts on a new service session, and the captions
  // of the second generation follow.
  service.force_drop({FakeTranslationService::DropKind::tcp});
  ASSERT_TRUE(eventually([&] { return service.stream_sessions().size() == 2; }, kWait)) << log();
  ASSERT_TRUE(eventually([&] { return final_segment("p0-g2-").has_value(); }, kWait)) << log();
  const std::string second_session = service.stream_sessions().back();

  // Paused: only silence goes out, for longer than the talker is ever quiet.
  pause(true);
  const std::size_t paused_at = service.session_frames(second_session).size();
  ASSERT_TRUE(eventually(
      [&] {
        const auto frames = service.session_frames(second_session);
        std::size_t quiet_run = 0;
        for (std::size_t i = paused_at; i < frames.size(); ++i) quiet_run = loud(frames[i]) ? 0 : quiet_run + 1;
        return quiet_run >= 60;
      },
      kWait))
      << "the paused run still sent speech\n" << log();
  const std::size_t cancels_before_resume = cancels();

  // Resumed: a new service session, captions numbered from "p1-".
  pause(false);
  ASSERT_TRUE(eventually([&] { return service.stream_sessions().size() == 3; }, kWait)) << log();
  ASSERT_TRUE(eventually([&] { return final_segment("p1-").has_value(); }, kWait)) << log();
  EXPECT_GT(cancels(), cancels_before_resume) << "the replaced service session was cancelled";

  // Stopped: levels to zero, "idle" last, and the service told to cancel.
  const std::size_t cancels_before_stop = cancels();
  stop();
  const auto statuses = of_type("status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["state"], "idle") << log();
  const auto levels = of_type("levels");
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back()["mic"], 0.0);
  EXPECT_EQ(levels.back()["voice"], 0.0);
  ASSERT_TRUE(eventually([&] { return cancels() > cancels_before_stop; }, kWait)) << "the service saw no cancel";
  for (const auto& p : of_type("input_gap")) EXPECT_NE(p.value("confirmed", false), true) << p.dump();

  // No service session missed a frame, across the drops, up to its end.
  for (const auto& id : service.stream_sessions()) {
    SCOPED_TRACE(id);
    const auto frames = service.session_frames(id);
    ASSERT_FALSE(frames.empty());
    std::set<std::uint64_t> seen;
    for (const auto& f : frames) seen.insert(f.sequence);
    EXPECT_EQ(*seen.begin(), 0u);
    EXPECT_EQ(*seen.rbegin() + 1, seen.size()) << "a hole in the sequences";
  }
}

}  // namespace
}  // namespace omvi::session
