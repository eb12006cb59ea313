// Runs against the test services' PulseAudio server (null sinks "omvi_speakers",
// "omvi_speakers_44k", "omvi_mic_feed" and the source "omvi_mic").
#include "platform/pulse/pulse_audio_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "tests/support/eventually.h"

namespace omvi::platform::pulse {
namespace {

using namespace std::chrono_literals;
using audio::device::AudioChange;
using audio::device::AudioEvent;
using audio::device::AudioFacility;
using audio::device::DeviceErrorKind;
using omvi::testing::eventually;

std::shared_ptr<audio::device::AudioSystem> connect_or_fail() {
  if (!std::getenv("PULSE_SERVER")) ADD_FAILURE() << "PULSE_SERVER is not set: run the tests inside scripts/services.sh";
  auto system = connect_pulse_audio();
  EXPECT_TRUE(system) << (system ? "" : system.error().message);
  return system ? *system : nullptr;
}

// Plays a sine into a sink through our own playback stream.
struct Tone {
  std::atomic<std::uint64_t> n{0};
  double freq = 1000.0;
  audio::device::PlaybackCallbacks callbacks() {
    return {[this](std::span<float> out, std::chrono::microseconds) {
              for (float& v : out) v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * n++ / 48000.0));
            },
            nullptr};
  }
  // A stream of the tone into `device`; each one that starts is an event.
  auto play(audio::device::AudioSystem& system, const std::string& device) {
    audio::device::PlaybackStreamConfig config;
    config.device = device;
    return system.open_playback(config, callbacks());
  }
};

TEST(PulseAudioSystemTest, ServerDevicesAndDefaults) {
  auto system = connect_or_fail();
  ASSERT_TRUE(system);
  auto info = system->server_info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->default_sink_name, "omvi_speakers");
  EXPECT_EQ(info->default_source_name, "omvi_mic");

  auto sinks = system->sinks();
  ASSERT_TRUE(sinks);
  bool found_sink = false;
  for (const auto& s : *sinks) {
    if (s.name != "omvi_speakers") continue;
    found_sink = true;
    EXPECT_EQ(s.description, "Test Speakers");
    EXPECT_EQ(s.sample_rate_hz, 48000u);
    EXPECT_EQ(s.monitor_source_name, "omvi_speakers.monitor");
  }
  EXPECT_TRUE(found_sink);

  auto mic = system->source_by_name("omvi_mic");
  ASSERT_TRUE(mic) << mic.error().message;
  EXPECT_EQ(mic->description, "Test Microphone");
  EXPECT_FALSE(mic->is_monitor());
  EXPECT_EQ(audio::device::property(mic->properties, "device.form_factor"), "microphone");
  auto monitor = system->source_by_name("omvi_speakers.monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->is_monitor());

  auto missing = system->source_by_name("no_such_source");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DeviceErrorKind::not_found);
  EXPECT_TRUE(system->cards());
  EXPECT_TRUE(system->source_outputs());
}

TEST(PulseAudioSystemTest, PlaybackSinkInputVolumeEventsAndRecording) {
  auto system = connect_or_fail();
  ASSERT_TRUE(system);
  std::mutex mutex;
  std::vector<AudioEvent> events;
  auto sub = system->subscribe([&](const AudioEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(sub);

  Tone tone;
  audio::device::PlaybackStreamConfig play;
  play.device = "omvi_mic_feed";
  play.latency_ms = 100;
  auto playback = system->open_playback(play, tone.callbacks());
  ASSERT_TRUE(playback) << playback.error().message;
  EXPECT_EQ((*playback)->device_name(), "omvi_mic_feed");

  // Our stream is a sink input of this process.
  std::optional<audio::device::SinkInputInfo> ours;
  ASSERT_TRUE(eventually([&] {
    auto inputs = system->sink_inputs();
    if (!inputs) return false;
    for (const auto& in : *inputs)
      if (in.process_id() == getpid()) ours = in;
    return ours.has_value();
  }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.facility == AudioFacility::sink_input && e.change == AudioChange::added && e.index == ours->index) return true;
    return false;
  }));

  ASSERT_TRUE(system->set_sink_input_volume(ours->index, 0.5f));
  auto volume = system->sink_input_volume(ours->index);
  ASSERT_TRUE(volume);
  EXPECT_NEAR(*volume, 0.5f, 0.01f);
  ASSERT_TRUE(system->set_sink_input_volume(ours->index, 1.0f));
  EXPECT_EQ(system->set_sink_input_volume(999999, 1.0f).error().kind, DeviceErrorKind::not_found);

  // The tone reaches the microphone.
  std::atomic<std::uint64_t> loud{0};
  audio::device::RecordStreamConfig rec;
  rec.device = "omvi_mic";
  auto record = system->open_record(rec, {[&](std::span<const float> x) {
                                            for (float v : x)
                                              if (std::abs(v) > 0.1f) ++loud;
                                          },
                                          nullptr});
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)->device_name(), "omvi_mic");
  EXPECT_TRUE(eventually([&] { return loud.load() > 4800; }));

  // Recording one program's stream only, from its sink's monitor.
  std::atomic<std::uint64_t> heard{0};
  audio::device::RecordStreamConfig mon;
  mon.monitor_sink_input = ours->index;
  auto monitor = system->open_record(mon, {[&](std::span<const float> x) {
                                            for (float v : x)
                                              if (std::abs(v) > 0.1f) ++heard;
                                          },
                                          nullptr});
  ASSERT_TRUE(monitor) << monitor.error().message;
  EXPECT_EQ((*monitor)->device_name(), "omvi_mic_feed.monitor");
  EXPECT_TRUE(eventually([&] { return heard.load() > 4800; }));
}

TEST(PulseAudioSystemTest, CallsFromTheAudioThreadAreRefused) {
  auto system = connect_or_fail();
  ASSERT_TRUE(system);
  std::atomic<int> refused{0};
  audio::device::AudioSystem* raw = system.get();
  auto sub = system->subscribe([&](const AudioEvent&) {
    auto r = raw->server_info();
    if (!r && r.error().kind == DeviceErrorKind::refused) ++refused;
  });
  Tone tone;
  auto playback = tone.play(*system, "omvi_speakers");
  ASSERT_TRUE(playback);
  EXPECT_TRUE(eventually([&] { return refused.load() > 0; }));
}

TEST(PulseAudioSystemTest, AHandlerMayDropItsOwnSubscription) {
  auto system = connect_or_fail();
  ASSERT_TRUE(system);
  std::mutex mutex;
  std::unique_ptr<audio::device::Subscription> first;
  std::atomic<int> first_calls{0};
  std::atomic<int> later_calls{0};
  // The handler's own state lives only in the handler.
  auto sub = system->subscribe([&, state = std::make_shared<int>(7)](const AudioEvent&) {
    std::unique_ptr<audio::device::Subscription> mine;
    {
      std::lock_guard lock(mutex);
      mine = std::move(first);
    }
    if (!mine) return;
    mine.reset();              // ends this very subscription
    first_calls += *state;     // the running handler is still whole
  });
  ASSERT_TRUE(sub);
  auto later = system->subscribe([&](const AudioEvent&) { ++later_calls; });
  ASSERT_TRUE(later);
  {
    std::lock_guard lock(mutex);
    first = std::move(*sub);
  }

  Tone tone;
  for (int i = 0; i < 3; ++i) {
    auto playback = tone.play(*system, "omvi_speakers");
    ASSERT_TRUE(playback) << playback.error().message;
  }
  EXPECT_TRUE(eventually([&] { return later_calls.load() >= 3; }));
  EXPECT_EQ(first_calls.load(), 7) << "called once, never after its subscription ended";
}

// A handler that waits for another thread which subscribes or drops a
// subscription: handlers run without the list's lock, so neither side waits for
// the other. The drop of a handler whose call is under way returns only after
// that call, and the handler is never called again.
TEST(PulseAudioSystemTest, HandlersMayWaitForThreadsThatSubscribeOrDrop) {
  auto system = connect_or_fail();
  ASSERT_TRUE(system);
  std::mutex mutex;
  std::condition_variable cv;
  bool in_call = false;      // the waiting handler is in its first call
  bool other_done = false;   // the other thread's subscribe and drop returned
  bool waited_in_time = false;
  std::atomic<int> calls{0};
  std::atomic<bool> call_finished{false};
  auto waiting = system->subscribe([&](const AudioEvent&) {
    if (calls++ > 0) return;
    std::unique_lock lock(mutex);
    in_call = true;
    cv.notify_all();
    waited_in_time = cv.wait_for(lock, 60s, [&] { return other_done; });
    call_finished = true;
  });
  ASSERT_TRUE(waiting);

  std::unique_ptr<audio::device::Subscription> late;
  std::thread other([&] {
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return in_call; });
    }
    auto added = system->subscribe([](const AudioEvent&) {});
    auto dropped = system->subscribe([](const AudioEvent&) {});
    dropped->reset();
    std::lock_guard lock(mutex);
    late = std::move(*added);
    other_done = true;
    cv.notify_all();
  });

  Tone tone;
  auto playback = tone.play(*system, "omvi_speakers");
  ASSERT_TRUE(playback) << playback.error().message;
  other.join();
  waiting->reset();  // may wait for the call under way
  EXPECT_TRUE(call_finished.load());
  EXPECT_TRUE(waited_in_time) << "subscribe or drop waited for a running handler";
  EXPECT_TRUE(late);

  // No call after the drop returned.
  const int seen = calls.load();
  std::atomic<int> later_calls{0};
  auto later = system->subscribe([&](const AudioEvent&) { ++later_calls; });
  ASSERT_TRUE(later);
  for (int i = 0; i < 2; ++i) {
    auto more = tone.play(*system, "omvi_speakers");
    ASSERT_TRUE(more) << more.error().message;
  }
  EXPECT_TRUE(eventually([&] { return later_calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), seen);
}

// A handler, on the audio thread, drops the last reference to its system and
// its own subscription: the connection finishes its teardown after the
// callback, which touches nothing that is gone.
TEST(PulseAudioSystemTest, AHandlerMayDropTheLastReferenceToItsSystem) {
  auto system = connect_or_fail();
  auto other = connect_or_fail();
  ASSERT_TRUE(system && other);
  std::mutex mutex;
  std::shared_ptr<audio::device::AudioSystem> held = std::move(system);
  std::unique_ptr<audio::device::Subscription> subscription;
  std::atomic<int> drops{0};
  auto sub = held->subscribe([&](const AudioEvent&) {
    std::shared_ptr<audio::device::AudioSystem> last;
    std::unique_ptr<audio::device::Subscription> mine;
    {
      std::lock_guard lock(mutex);
      last = std::move(held);
      mine = std::move(subscription);
    }
    if (!last) return;
    last.reset();  // the system and its connection go, on this thread
    mine.reset();
    ++drops;
  });
  ASSERT_TRUE(sub);
  {
    std::lock_guard lock(mutex);
    subscription = std::move(*sub);
  }
  // Events come from another system's stream, opened right after the
  // connection came up: on a quiet server its few events are the only ones,
  // and a subscription still on its way to the server would miss them all.
  Tone tone;
  auto playback = tone.play(*other, "omvi_speakers");
  ASSERT_TRUE(playback) << playback.error().message;
  EXPECT_TRUE(eventually([&] { return drops.load() == 1; }));
  // The other system is untouched.
  EXPECT_TRUE(other->server_info());
}

// A server that is not there is reported as such when the connection is
// refused, not after the connect time-out: with a time-out longer than any
// test may take, only the refusal can end the attempt (a time-out would be
// `timed_out`).
TEST(PulseAudioSystemTest, NoServerGivesAnErrorInTime) {
  // The test server's address comes back at the end, so that tests run after
  // this one in the same process (--gtest_repeat) still reach it.
  struct RestoreServer {
    const bool had = std::getenv("PULSE_SERVER") != nullptr;
    const std::string saved = had ? std::getenv("PULSE_SERVER") : "";
    ~RestoreServer() {
      if (had) ::setenv("PULSE_SERVER", saved.c_str(), 1);
      else ::unsetenv("PULSE_SERVER");
    }
  } restore;
  ::setenv("PULSE_SERVER", "unix:/nonexistent/omvi-no-pulse", 1);
  PulseOptions options;
  options.connect_timeout = std::chrono::hours(1);
  auto system = connect_pulse_audio(options);
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().kind, DeviceErrorKind::unavailable) << system.error().message;

  options.require_connection = false;
  auto lazy = connect_pulse_audio(options);
  ASSERT_TRUE(lazy);
  auto info = (*lazy)->server_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, DeviceErrorKind::unavailable);
  audio::device::RecordStreamConfig rec;
  EXPECT_FALSE((*lazy)->open_record(rec, {}));
}

}  // namespace
}  // namespace omvi::platform::pulse
