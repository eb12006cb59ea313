#include "audio/aec/linear_echo_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::aec {
namespace {

constexpr std::size_t kHop = LinearEchoFilter::kPartitionSamples;
constexpr std::size_t kRate = 24'000;
// The microphone hold the tests run with: the residual is this much later than the
// microphone.
constexpr std::size_t kHold = 32;

// A room's response: a direct path after `delay` samples, then a decaying noise
// tail of `tail` samples (falling by 60 dB over its length).
std::vector<float> room_response(std::size_t delay, std::size_t tail, float direct, std::uint32_t seed) {
  std::vector<float> h(delay + tail + 1, 0.0f);
  h[delay] = direct;
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 1; i <= tail; ++i) {
    const float decay = std::pow(10.0f, -3.0f * static_cast<float>(i) / static_cast<float>(tail));
    h[delay + i] = 0.1f * direct * decay * noise(rng);
  }
  return h;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t j = 0; j < h.size(); ++j) {
    if (h[j] == 0.0f) continue;
    for (std::size_t i = j; i < x.size(); ++i) y[i] += h[j] * x[i - j];
  }
  return y;
}

// The residual on the microphone's time line (the filter's hold taken out).
std::vector<float> run(LinearEchoFilter& f, const std::vector<float>& mic, const std::vector<float>& ref) {
  const std::size_t hold = f.mic_delay_samples();
  std::vector<float> out(mic.size(), 0.0f);
  for (std::size_t i = 0; i + kHop <= mic.size(); i += kHop) {
    f.process_hop(std::span(mic).subspan(i, kHop), std::span(ref).subspan(i, kHop), std::span(out).subspan(i, kHop));
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(hold));
  out.resize(mic.size(), 0.0f);
  return out;
}

double energy(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  double e = 0.0;
  for (std::size_t i = begin; i < end; ++i) e += double(x[i]) * x[i];
  return e;
}

double ratio_db(double num, double den) { return 10.0 * std::log10(std::max(num, 1e-20) / std::max(den, 1e-20)); }

struct PathCase {
  std::string name;
  std::size_t delay;
  std::size_t lead;  // the echo comes this many samples before the reference
  std::size_t tail;
  float direct;
  std::size_t filter_tail;
  std::size_t hold;
  double min_erle_db;  // negative: out of reach, the microphone passes
};

TEST(LinearEchoFilter, LearnsEchoPathsWithinItsTail) {
  const std::vector<PathCase> cases = {
      {"direct path at lag 0", 0, 0, 0, 0.7f, 1200, 0, 40.0},
      {"a path 30 ms late", 720, 0, 0, 0.5f, 1200, 0, 40.0},
      {"a room with a 100 ms tail", 24, 0, 2400, 0.6f, 4800, 0, 30.0},
      {"a room with a 180 ms tail", 100, 0, 4300, 0.8f, 4800, 0, 30.0},
      {"a room with a 100 ms tail, held microphone", 24, 0, 2400, 0.6f, 4800, kHold, 30.0},
      {"an echo 1 ms early, held microphone", 0, 24, 2400, 0.6f, 2400, kHold, 30.0},
      {"an echo 1 ms early, no hold", 0, 24, 2400, 0.6f, 2400, 0, -1.0},
      {"a path longer than the filter", 2000, 0, 0, 0.5f, 1200, 0, -1.0},
  };
  const auto ref = testing::speech_like(8 * kRate, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = convolve(ref, room_response(c.delay, c.tail, c.direct, 3));
    mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(c.lead));
    mic.resize(ref.size(), 0.0f);
    LinearEchoFilter f({.tail_samples = c.filter_tail, .mic_delay_samples = c.hold});
    const auto out = run(f, mic, ref);
    const double erle = ratio_db(energy(mic, 4 * kRate, 8 * kRate), energy(out, 4 * kRate, 8 * kRate));
    std::printf("%s: ERLE %.1f dB\n", c.name.c_str(), erle);
    if (c.min_erle_db > 0) {
      EXPECT_GT(erle, c.min_erle_db);
    } else {
      // Out of reach: little is taken, and nothing is added.
      EXPECT_LT(erle, 10.0);
      EXPECT_GT(erle, -1.0);
    }
  }
}

TEST(LinearEchoFilter, ANearEndTalkerNeitherUndoesTheLearnedPathNorIsRemoved) {
  const std::size_t n = 12 * kRate;
  const auto ref = testing::speech_like(n, 21);
  const auto echo = convolve(ref, room_response(48, 2400, 0.6f, 5));
  // The near end talks from 5 s on, as loud as the echo.
  auto near = testing::speech_like(n, 22);
  for (std::size_t i = 0; i < 5 * kRate; ++i) near[i] = 0.0f;
  std::vector<float> mic(n);
  for (std::size_t i = 0; i < n; ++i) mic[i] = echo[i] + near[i];

  LinearEchoFilter f({.tail_samples = 3600, .mic_delay_samples = kHold});
  const auto out = run(f, mic, ref);
  std::vector<float> echo_left(n);
  for (std::size_t i = 0; i < n; ++i) echo_left[i] = out[i] - near[i];
  const std::size_t begin = 6 * kRate;
  const std::size_t end = n - 2 * kHop;
  EXPECT_GT(ratio_db(energy(echo, begin, end), energy(echo_left, begin, end)), 20.0)
      << "the echo comes back while the near end talks";
  EXPECT_GT(ratio_db(energy(near, begin, end), energy(echo_left, begin, end)), 20.0)
      << "the near end's voice is not what it was";
}

// A headset: the far end plays all the time but never reaches the microphone,
// where the near end talks. Nothing may be taken from the voice.
TEST(LinearEchoFilter, WithoutAnEchoPathTheNearEndPassesUnchanged) {
  const std::size_t n = 8 * kRate;
  const auto ref = testing::speech_like(n, 61);
  const auto near = testing::speech_like(n, 62);
  LinearEchoFilter f({});
  const auto out = run(f, near, ref);
  std::vector<float> taken(n);
  for (std::size_t i = 0; i < n; ++i) taken[i] = out[i] - near[i];
  EXPECT_GT(ratio_db(energy(near, kRate, n - 2 * kHop), energy(taken, kRate, n - 2 * kHop)), 30.0);
}

TEST(LinearEchoFilter, ResetForgetsThePath) {
  const auto ref = testing::speech_like(4 * kRate, 31);
  const auto mic = convolve(ref, room_response(10, 600, 0.5f, 7));
  LinearEchoFilter f({.tail_samples = 1200, .mic_delay_samples = kHold});
  (void)run(f, mic, ref);
  f.reset();
  // The first hop after a reset has no reference history and no path: it is the
  // microphone behind the hold, with silence from before the reset.
  std::vector<float> out(kHop);
  const std::size_t at = 2 * kRate;
  f.process_hop(std::span(mic).subspan(at, kHop), std::span(ref).subspan(at, kHop), out);
  for (std::size_t i = 0; i < kHop; ++i) ASSERT_EQ(out[i], i < kHold ? 0.0f : mic[at + i - kHold]) << i;
}

TEST(LinearEchoFilter, AHopAllocatesNothing) {
  const auto ref = testing::speech_like(kRate, 41);
  const auto mic = convolve(ref, room_response(10, 600, 0.5f, 9));
  LinearEchoFilter f({});
  std::vector<float> out(mic.size());
  testing::start_counting_allocations();
  for (std::size_t i = 0; i + kHop <= mic.size(); i += kHop) {
    f.process_hop(std::span(mic).subspan(i, kHop), std::span(ref).subspan(i, kHop), std::span(out).subspan(i, kHop));
  }
  EXPECT_EQ(testing::stop_counting_allocations(), 0u);
}

}  // namespace
}  // namespace omvi::audio::aec
