// A tone played into the default sink of the test PulseAudio server is recorded
// from that sink's monitor, and its frequency and level come back. Uses the
// simple API: this checks the server and the library, not our audio code.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace {

constexpr int kRateHz = 48000;
constexpr double kToneHz = 1000.0;
constexpr float kAmplitude = 0.5f;

struct SimpleDeleter {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleDeleter>;

SimplePtr open(pa_stream_direction_t dir, const char* device, std::string& error) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRateHz, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kRateHz / 10 * sizeof(float);  // 100 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kRateHz / 50 * sizeof(float);  // 20 ms
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "omvi-smoke", dir, device, dir == PA_STREAM_PLAYBACK ? "tone" : "monitor",
                               &spec, nullptr, &attr, &err);
  if (!s) error = pa_strerror(err);
  return SimplePtr(s);
}

// Power of `x` at `hz` (Goertzel), normalised to the squared amplitude.
double tone_power(const float* x, std::size_t n, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRateHz;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 4.0 * p / (static_cast<double>(n) * n);
}

TEST(PulseSmoke, ToneIntoDefaultSinkComesBackFromItsMonitor) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "PULSE_SERVER is not set: run the tests through scripts/test.sh";
  std::string error;
  SimplePtr rec = open(PA_STREAM_RECORD, "@DEFAULT_MONITOR@", error);
  ASSERT_TRUE(rec) << "cannot record from the default monitor: " << error;
  SimplePtr play = open(PA_STREAM_PLAYBACK, nullptr, error);
  ASSERT_TRUE(play) << "cannot play into the default sink: " << error;

  // 0.6 s of tone; the monitor is read for 1.5 s (null sinks run in real time,
  // so these reads end).
  std::thread player([&] {
    std::vector<float> tone(kRateHz * 6 / 10);
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * i / kRateHz));
    }
    int err = 0;
    if (pa_simple_write(play.get(), tone.data(), tone.size() * sizeof(float), &err) < 0 ||
        pa_simple_drain(play.get(), &err) < 0) {
      ADD_FAILURE() << "playback failed: " << pa_strerror(err);
    }
  });
  std::vector<float> got(kRateHz * 3 / 2);
  int err = 0;
  const int r = pa_simple_read(rec.get(), got.data(), got.size() * sizeof(float), &err);
  player.join();
  ASSERT_EQ(r, 0) << "recording failed: " << pa_strerror(err);

  // The 100 ms block with the most 1 kHz holds the tone at its level, and 1 kHz
  // dominates the neighbouring frequencies. (Other tests may play into the same
  // sink meanwhile, so the checks look at the tone's own frequency.)
  const std::size_t block = kRateHz / 10;
  double at_tone = 0;
  std::size_t best = 0;
  for (std::size_t at = 0; at + block <= got.size(); at += block) {
    const double p = tone_power(&got[at], block, kToneHz);
    if (p > at_tone) {
      at_tone = p;
      best = at;
    }
  }
  EXPECT_NEAR(std::sqrt(at_tone), kAmplitude, 0.05);
  double sum = 0;
  for (std::size_t i = 0; i < block; ++i) sum += got[best + i] * got[best + i];
  EXPECT_GE(std::sqrt(sum / block), kAmplitude / std::sqrt(2.0) - 0.05);
  EXPECT_LT(tone_power(&got[best], block, kToneHz * 1.5), at_tone / 100);
  EXPECT_LT(tone_power(&got[best], block, kToneHz / 2), at_tone / 100);
}

}  // namespace
