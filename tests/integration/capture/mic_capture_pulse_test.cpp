// Microphone selection, listing and capture through the program's own code on
// the test services' PulseAudio server. Tests here load modules and change the
// default source, so they hold the pulse-defaults lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "audio/capture/mic_selection.h"
#include "audio/capture/mic_worker.h"
#include "platform/pulse/pulse_audio_system.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::capture {
namespace {

using namespace std::chrono_literals;
using omvi::testing::ScopedModule;
using omvi::testing::ToneMicrophone;
using audio::capture::ChunkPoll;

std::shared_ptr<audio::device::AudioSystem> connect() { return omvi::testing::connect_test_pulse(); }

TEST(MicCapturePulseTest, ToneAt48kReadsBackAt24kInExactChunksWithoutGaps) {
  auto system = connect();
  ASSERT_TRUE(system);
  ToneMicrophone tone("omvi_tone");
  ASSERT_TRUE(tone.mic.loaded());
  ASSERT_TRUE(tone.play(*system));

  auto device = open_microphone(system, std::string("omvi_tone-microphone"), {});
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->source.name, "omvi_tone_mic");
  EXPECT_EQ(device->config.sample_rate, 48000u);
  EXPECT_EQ(device->config.channels, 1);

  auto stream = spawn_mic_worker(*device);
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_FALSE(mic_startup_pending());
  auto reader = new_resampling_reader(std::move(*stream), 24000, 480);
  ASSERT_TRUE(reader) << reader.error().message;

  // The tone takes a while to travel through the null sink, its monitor and
  // the remapped source (longer on a busy server): collect two seconds from the
  // first chunk that carries it. From then on every chunk must be whole.
  std::vector<float> samples;
  int chunks = 0;
  bool tone_arrived = false;
  while (samples.size() < 24000u * 2) {
    auto item = reader->next(std::chrono::steady_clock::now() + 60s);
    ASSERT_EQ(item.kind, ChunkPoll::Kind::chunk) << "chunk " << chunks;
    ASSERT_EQ(item.samples.size(), 480u) << "chunk " << chunks;
    ++chunks;
    if (!tone_arrived) {
      float peak = 0.f;
      for (float v : item.samples) peak = std::max(peak, std::abs(v));
      // Skip one more chunk after the first sign of the tone: it may start mid-chunk.
      tone_arrived = peak > 0.45f;
      ASSERT_LT(chunks, 500) << "the tone never reached the microphone";
      continue;
    }
    samples.insert(samples.end(), item.samples.begin(), item.samples.end());
  }
  ASSERT_EQ(samples.size(), 24000u * 2);
  const omvi::testing::ToneFit fit = omvi::testing::fit_tone(samples, 1000.0, 24000.0);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
  // A lost or repeated sample would break the phase and leave a large residual.
  EXPECT_LT(fit.residual_rms, 0.01 * fit.amplitude) << "amplitude " << fit.amplitude;
  EXPECT_NEAR(fit.zero_crossings, 4000, 2) << "1000 Hz over two seconds";
}

// What one microphone path delivers of a tone pair at the capture rate: the
// stream's format and one second of chunks, taken once the marker tone is
// through.
struct PathCapture {
  MicConfig stream;
  std::vector<float> samples;
};

PathCapture capture_path(const MicDevice& device, const MicWorkerOptions& options, double marker_hz,
                         double marker_amplitude) {
  PathCapture out;
  auto stream = spawn_mic_worker(device, options);
  EXPECT_TRUE(stream) << stream.error().text();
  if (!stream) return out;
  out.stream = stream->config;
  auto reader = new_resampling_reader(std::move(*stream), 24000, 480);
  EXPECT_TRUE(reader) << reader.error().message;
  if (!reader) return out;
  bool arrived = false;
  for (int chunks = 0; out.samples.size() < 24000u; ++chunks) {
    // A generous limit per chunk: a loaded machine may hold the server back.
    auto item = reader->next(std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(item.kind, ChunkPoll::Kind::chunk) << "chunk " << chunks;
    if (item.kind != ChunkPoll::Kind::chunk) return out;
    if (!arrived) {
      // The marker sits in the band on both paths; one more chunk after it
      // shows, since it may start mid-chunk.
      arrived = omvi::testing::fit_tone(item.samples, marker_hz, 24000.0).amplitude > 0.8 * marker_amplitude;
      EXPECT_LT(chunks, 1000) << "the tones never reached the microphone";
      if (chunks >= 1000) return out;
      continue;
    }
    out.samples.insert(out.samples.end(), item.samples.begin(), item.samples.end());
  }
  return out;
}

// An 18 kHz tone on a 48 kHz microphone lies above the capture band. Converted
// by the capture's own converter (no anti-alias filter) it folds back to 6 kHz
// at nearly its full level; recorded at 24 kHz by the sound server, whose
// resampler filters, it is gone. A 1 kHz marker shows the band itself passes
// on both paths.
TEST(MicCapturePulseTest, ToneAboveTheBandDoesNotFoldBackIntoIt) {
  auto system = connect();
  ASSERT_TRUE(system);
  constexpr double kHigh = 18000.0, kAlias = 24000.0 - kHigh, kMarker = 1000.0;
  constexpr double kHighAmplitude = 0.5, kMarkerAmplitude = 0.1;
  ToneMicrophone tone("omvi_alias");
  ASSERT_TRUE(tone.mic.loaded());
  ASSERT_TRUE(tone.play(*system, {{kHigh, kHighAmplitude}, {kMarker, kMarkerAmplitude}}));
  auto device = open_microphone(system, std::string("omvi_alias-microphone"), {});
  ASSERT_TRUE(device) << device.error().text();
  ASSERT_EQ(device->config.sample_rate, 48000u);

  MicWorkerOptions device_rate;
  device_rate.stream_rate_hz = std::nullopt;
  const PathCapture converted = capture_path(*device, device_rate, kMarker, kMarkerAmplitude);
  const PathCapture filtered = capture_path(*device, MicWorkerOptions{}, kMarker, kMarkerAmplitude);
  ASSERT_EQ(converted.samples.size(), 24000u);
  ASSERT_EQ(filtered.samples.size(), 24000u);
  EXPECT_EQ(converted.stream.sample_rate, 48000u);
  EXPECT_EQ(filtered.stream.sample_rate, 24000u) << "the server records at the capture rate";
  EXPECT_EQ(filtered.stream.channels, 1);

  const auto level_db = [](const std::vector<float>& x, double hz) {
    return 20.0 * std::log10(omvi::testing::fit_tone(x, hz, 24000.0).amplitude + 1e-12);
  };
  const double marker_converted = level_db(converted.samples, kMarker);
  const double marker_filtered = level_db(filtered.samples, kMarker);
  const double alias_converted = level_db(converted.samples, kAlias);
  const double alias_filtered = level_db(filtered.samples, kAlias);
  std::printf("1 kHz marker: %.1f / %.1f dBFS; 6 kHz alias of the 18 kHz tone: %.1f dBFS converted here, %.1f dBFS "
              "recorded at 24 kHz\n",
              marker_converted, marker_filtered, alias_converted, alias_filtered);
  const double marker_db = 20.0 * std::log10(kMarkerAmplitude);
  EXPECT_NEAR(marker_converted, marker_db, 1.0);
  EXPECT_NEAR(marker_filtered, marker_db, 1.0);
  // The old path shows the fault the fixture is made to show...
  EXPECT_GT(alias_converted, 20.0 * std::log10(kHighAmplitude) - 3.0);
  // ...and the server's resampler takes it away (measured: -6.0 dBFS converted
  // here, -75.8 dBFS recorded at 24 kHz).
  EXPECT_LT(alias_filtered, alias_converted - 60.0);
}

TEST(MicCapturePulseTest, UnloadingTheSourceEndsTheStreamAndClosesIt) {
  auto system = connect();
  ASSERT_TRUE(system);
  ToneMicrophone tone("omvi_unplug");
  ASSERT_TRUE(tone.mic.loaded());
  ASSERT_TRUE(tone.play(*system));
  auto device = open_microphone(system, std::string("omvi_unplug-microphone"), {});
  ASSERT_TRUE(device) << device.error().text();
  ASSERT_EQ(device->source.name, "omvi_unplug_mic");
  auto stream = spawn_mic_worker(*device);
  ASSERT_TRUE(stream) << stream.error().text();
  auto made = new_resampling_reader(std::move(*stream), 24000, 480);
  ASSERT_TRUE(made);
  std::optional<audio::capture::ResamplingRingReader> reader(std::move(*made));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(reader->next(std::chrono::steady_clock::now() + 60s).kind, ChunkPoll::Kind::chunk);

  tone.mic.unload();
  // The reader drains what was captured, at most one short chunk, then ends.
  std::optional<CaptureError> stopped;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t short_chunks = 0;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    auto item = reader->next(deadline);
    if (item.kind == ChunkPoll::Kind::end) stopped = CaptureError::stream_ended(CaptureSource::Mic);
    if (item.kind == ChunkPoll::Kind::chunk && item.samples.size() < 480) ++short_chunks;
    ASSERT_NE(item.kind, ChunkPoll::Kind::error);
  }
  ASSERT_TRUE(stopped) << "the stream did not end after its source went away";
  EXPECT_LE(short_chunks, 1u);
  EXPECT_EQ(stopped->text(), "mic_stream_ended");

  // Dropping the reader stops the worker, which closes the stream.
  reader.reset();
  auto ours = [&] {
    auto outputs = system->source_outputs();
    if (!outputs) return -1;
    int n = 0;
    for (const auto& o : *outputs)
      if (o.process_id() == getpid()) ++n;
    return n;
  };
  EXPECT_TRUE(omvi::testing::eventually([&] { return ours() == 0; }));
}

TEST(MicCapturePulseTest, WorkerStartFailuresHaveTheirTexts) {
  auto system = connect();
  ASSERT_TRUE(system);
  auto device = open_microphone(system, std::nullopt, {});
  ASSERT_TRUE(device) << device.error().text();

  MicDevice u16 = *device;
  u16.config.sample_format = InputSampleFormat::U16;
  auto r = spawn_mic_worker(u16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "microphone capture initialization failed: unsupported microphone sample format: U16");
  EXPECT_FALSE(mic_startup_pending());

  MicDevice gone = *device;
  gone.source.name = "omvi_no_such_source";
  r = spawn_mic_worker(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CaptureErrorKind::MicInitFailed);
  EXPECT_EQ(r.error().message().rfind("failed to build microphone stream: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(mic_startup_pending());

  // A start after failed ones proceeds.
  auto ok = spawn_mic_worker(*device);
  EXPECT_TRUE(ok) << ok.error().text();
}

// Devices made for the table: silent sources with chosen names.
struct TableDevices {
  ScopedModule alpha{"module-null-source source_name=omvi_t_alpha rate=48000 channels=1 \"description='Alpha Mic'\""};
  ScopedModule beta1{"module-null-source source_name=omvi_t_beta1 rate=48000 channels=2 \"description='Beta Mic'\""};
  ScopedModule beta2{"module-null-source source_name=omvi_t_beta2 rate=16000 channels=1 \"description='Beta Mic'\""};
  ScopedModule monitorish{"module-null-source source_name=omvi_t_mon rate=48000 channels=1 description=speakers.MONITOR"};
  ScopedModule monitor_of{"module-null-source source_name=omvi_t_monof rate=48000 channels=1 \"description='Monitor of Speakers'\""};
  ScopedModule discard_all{"module-null-source source_name=omvi_t_void rate=48000 channels=1 \"description='Discard all samples (void)'\""};
  ScopedModule discard{"module-null-source source_name=omvi_t_discard rate=48000 channels=1 description=Discard"};
};

TEST(MicCapturePulseTest, SelectionTable) {
  auto system = connect();
  ASSERT_TRUE(system);
  TableDevices devices;
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    std::optional<std::string> preferred;
    Names excluded;
    const char* opened;  // source name, or null for MicOpenFailed
  };
  const Row rows[] = {
      {"no preference: the default", std::nullopt, {}, "omvi_mic"},
      {"preferred by exact name", "Alpha Mic", {}, "omvi_t_alpha"},
      {"two with one name: the first listed", "Beta Mic", {}, "omvi_t_beta1"},
      {"letter case differs: the default", "alpha mic", {}, "omvi_mic"},
      {"unplugged: the default", "Gamma Mic", {}, "omvi_mic"},
      {"empty text: no preference", "", {}, "omvi_mic"},
      {"preferred excluded: the default", "Alpha Mic", {"Alpha Mic"}, "omvi_mic"},
      {"default excluded too: first usable in order", "Alpha Mic", {"Alpha Mic", "Test Microphone"}, "omvi_t_beta1"},
      {"monitor-like names are never opened", "speakers.MONITOR", {}, "omvi_mic"},
      {"monitor of ...", "Monitor of Speakers", {}, "omvi_mic"},
      {"a real monitor", "Monitor of Test Speakers", {}, "omvi_mic"},
      {"discard all samples", "Discard all samples (void)", {}, "omvi_mic"},
      {"plain Discard is a microphone", "Discard", {}, "omvi_t_discard"},
  };
  for (const Row& row : rows) {
    auto device = open_microphone(system, row.preferred, row.excluded);
    ASSERT_TRUE(device) << row.what << ": " << device.error().text();
    EXPECT_EQ(device->source.name, row.opened) << row.what;
  }

  // Everything excluded.
  auto names = list_mics(system.get());
  auto none = open_microphone(system, std::nullopt, names);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "mic_open_failed");

  // The configuration follows the device.
  auto beta2 = open_microphone(system, "Beta Mic", {"Beta Mic"});
  ASSERT_TRUE(beta2);
  EXPECT_NE(beta2->source.name, "omvi_t_beta2") << "excluded by name, whichever device carries it";
  auto b1 = open_microphone(system, "Beta Mic", {});
  EXPECT_EQ(b1->config.channels, 2);
}

TEST(MicCapturePulseTest, DefaultThatIsNotAMicrophoneIsPassedOver) {
  auto system = connect();
  ASSERT_TRUE(system);
  TableDevices devices;
  for (const char* fake_default : {"omvi_t_void", "omvi_speakers.monitor"}) {
    ASSERT_TRUE(system->set_default_source(fake_default));
    auto device = open_microphone(system, std::nullopt, {});
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_NE(device->source.name, fake_default);
    EXPECT_FALSE(is_ignored_input_device(device->source.name, device->source.description));
  }
  ASSERT_TRUE(system->set_default_source("omvi_mic"));
}

TEST(MicCapturePulseTest, ListMics) {
  auto system = connect();
  ASSERT_TRUE(system);
  TableDevices devices;
  auto names = list_mics(system.get());
  auto count = [&](const std::string& n) { return std::count(names.begin(), names.end(), n); };
  EXPECT_EQ(count("Test Microphone"), 1);
  EXPECT_EQ(count("Alpha Mic"), 1);
  EXPECT_EQ(count("Beta Mic"), 2);
  EXPECT_EQ(count("Discard"), 1);
  for (const auto& n : names) {
    EXPECT_FALSE(is_ignored_input_device(std::nullopt, n)) << n;
    EXPECT_NE(n.find("Monitor of"), 0u) << n;
  }
  // Server order.
  auto alpha = std::find(names.begin(), names.end(), "Alpha Mic");
  auto beta = std::find(names.begin(), names.end(), "Beta Mic");
  EXPECT_LT(alpha, beta);
  EXPECT_EQ(list_mics_json(system.get()), nlohmann::json(names));
}

TEST(MicCapturePulseTest, DefaultInputInfoAndHeadsetProfileRestore) {
  auto system = connect();
  ASSERT_TRUE(system);
  auto info = audio::device::default_input_device_info(*system);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->id, "omvi_mic");
  EXPECT_EQ((*info)->name, "Test Microphone");
  EXPECT_EQ((*info)->kind, audio::device::DeviceKind::Other);

  // The server moved the default to the hands-free side of the same headset.
  ScopedModule hfp("module-null-source source_name=omvi_t_hfp rate=16000 channels=1 \"description='Test Microphone Hands-Free'\"");
  ASSERT_TRUE(hfp.loaded());
  auto headset = **info;
  headset.kind = audio::device::DeviceKind::Bluetooth;
  ASSERT_TRUE(system->set_default_source("omvi_t_hfp"));
  EXPECT_TRUE(audio::device::restore_default_input(*system, headset));
  EXPECT_EQ(system->server_info()->default_source_name, "omvi_mic");

  // Another device that is not a headset profile stays the default.
  ScopedModule other("module-null-source source_name=omvi_t_other rate=48000 channels=1 description=Other");
  ASSERT_TRUE(system->set_default_source("omvi_t_other"));
  EXPECT_FALSE(audio::device::restore_default_input(*system, headset));
  EXPECT_EQ(system->server_info()->default_source_name, "omvi_t_other");
  ASSERT_TRUE(system->set_default_source("omvi_mic"));
}

TEST(MicCapturePulseTest, NoServerGivesNoInputDeviceInTime) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/omvi-no-pulse", 1);
  // Limits of an hour: only the refused connection can end these calls, so a
  // call that waited on a limit instead would hold the test until ctest ends it.
  platform::pulse::PulseOptions options;
  options.require_connection = false;
  options.connect_timeout = std::chrono::hours(1);
  options.operation_timeout = std::chrono::hours(1);
  auto system = platform::pulse::connect_pulse_audio(options);
  ASSERT_TRUE(system);
  auto device = open_microphone(*system, std::nullopt, {});
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "no input device found");
  EXPECT_TRUE(list_mics(system->get()).empty());
  EXPECT_EQ(list_mics_json(system->get()), nlohmann::json::array());
  // Without any sound server object at all.
  EXPECT_EQ(open_microphone(nullptr, std::nullopt, {}).error().kind(), CaptureErrorKind::NoInputDevice);
  EXPECT_TRUE(list_mics(nullptr).empty());
}

}  // namespace
}  // namespace omvi::audio::capture
