#include "audio/playback/playback_gate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_signals.h"

namespace omvi::audio::playback {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kSecond = 24000;

bool starts_with_onset_after_pause(std::span<const float> before_cut_tail, std::span<const float> after) {
  if (before_cut_tail.size() < kPauseSamples || after.size() < kQuietFrameSamples) return false;
  for (std::size_t f = 0; f < kPauseFrames; ++f)
    if (!PlaybackGate::is_quiet_frame(before_cut_tail.data() + before_cut_tail.size() - (f + 1) * kQuietFrameSamples))
      return false;
  return !PlaybackGate::is_quiet_frame(after.data());
}

// The playback engine's use of the gate, reduced to 24 kHz with a device ring
// that plays 120 samples every 5 ms pass and is refilled to 100 ms.
struct EngineSim {
  core::ManualClock clock;
  PlaybackGate gate;
  audio::common::SampleFifo pending;
  audio::dsp::TempoCompressor tempo;
  std::deque<std::vector<float>> chunks;
  std::size_t device = 0;
  double silence_s = 0;

  std::vector<float> source;
  std::size_t source_pos = 0;
  double ratio = 1.0;
  double credit = 0;

  std::size_t appended = 0;       // samples that reached pending
  std::size_t played_input = 0;   // pending samples consumed by playback
  std::size_t cut = 0;            // pending samples removed by the gate
  std::size_t passes_holding = 0;
  bool held_when_dry = false;           // a hold began with the device ring or pending empty
  std::vector<float> last_cut_removed;  // what the latest cut removed
  std::vector<float> last_cut_kept;     // and what it left

  explicit EngineSim(GateTuning tuning = {}) : gate(clock, tuning) {}
  PendingSpeech speech_state() { return {pending, tempo}; }
  double device_s() const { return static_cast<double>(device) / kSecond; }

  void signal(std::uint8_t v) { gate.on_signal(v); }

  void send(std::span<const float> chunk) {
    chunks.emplace_back(chunk.begin(), chunk.end());
    gate.record_arrival(clock.now(), chunk.size());
  }

  void pass() {
    auto ps = speech_state();
    std::size_t queued = 0;
    for (const auto& c : chunks) queued += c.size();
    const double buffered = static_cast<double>(queued + ps.unconsumed()) / kSecond + device_s();
    while (!chunks.empty()) {
      auto chunk = std::move(chunks.front());
      chunks.pop_front();
      const double arrival = gate.take_arrival_time();
      if (testing::rms(chunk) < 0.004) {
        silence_s += static_cast<double>(chunk.size()) / kSecond;
        if (buffered > 0.8 && silence_s > 0.12) continue;
      } else {
        silence_s = 0;
      }
      pending.append(chunk);
      appended += chunk.size();
      gate.add_pending_chunk(arrival, chunk.size());
    }
    const bool was_holding = gate.holding();
    account([&] { gate.decide(ps, device_s()); });
    std::vector<float> block;
    while (device < kSecond / 10 && ps.unconsumed() > 0) {
      BlockPlan plan;
      account([&] { plan = gate.before_block(ps, device_s()); });
      if (!plan.produce) break;
      const std::size_t before = ps.unconsumed();
      const double b = static_cast<double>(before) / kSecond + device_s();
      block.clear();
      tempo.produce(pending, audio::dsp::TempoCompressor::speed_for_buffered(b), block, 240, plan.visible);
      gate.consume(before - ps.unconsumed());
      played_input += before - ps.unconsumed();
      if (block.empty()) break;
      device += block.size();
    }
    if (gate.holding() && !was_holding && (device == 0 || ps.unconsumed() == 0)) held_when_dry = true;
    if (gate.holding()) ++passes_holding;
  }

  // Runs one gate call and books whatever it removed from pending as a cut.
  template <typename F>
  void account(F&& f) {
    const auto span = speech_state().unconsumed_samples();
    const std::vector<float> before(span.begin(), span.end());
    f();
    const std::size_t after = speech_state().unconsumed();
    if (after < before.size()) {
      cut += before.size() - after;
      last_cut_removed.assign(before.begin(), before.end() - static_cast<std::ptrdiff_t>(after));
      last_cut_kept.assign(before.end() - static_cast<std::ptrdiff_t>(after), before.end());
    }
  }

  // Delivers speech at `ratio` times real time in 20 ms chunks, one 5 ms pass at a time.
  void run(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 5ms) {
      credit += ratio * 120;
      while (credit >= 480 && source_pos + 480 <= source.size()) {
        send(std::span(source).subspan(source_pos, 480));
        source_pos += 480;
        credit -= 480;
      }
      pass();
      device -= std::min<std::size_t>(device, 120);
      clock.advance(5ms);
    }
  }

  // Runs until `pred` holds (at most `limit`); returns whether it did.
  template <typename P>
  bool run_until(P&& pred, std::chrono::milliseconds limit) {
    for (auto t = 0ms; t < limit; t += 5ms) {
      if (pred()) return true;
      run(5ms);
    }
    return pred();
  }
};

// ------------------------------------------------------------------ the pieces

// 10 ms frames from a pattern: 'q' quiet (silence), anything else loud.
std::vector<float> frames(std::string_view pattern) {
  std::vector<float> x;
  for (char c : pattern) x.insert(x.end(), kQuietFrameSamples, c == 'q' ? 0.f : 0.3f);
  return x;
}

TEST(PlaybackGate, FindQuietRunLooksAtTheFirst90ms) {
  struct Case {
    const char* frames;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"qqq", 0},          {"lqqq", 240},        {"llllllqqq", 1440}, {"lllllllqq", std::nullopt},
      {"qq", std::nullopt}, {"qlqqlqqq", 1200},  {"llllllllllqqq", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaybackGate::find_quiet_run(frames(c.frames)), c.offset) << c.frames;
  // The quiet threshold is a mean square of 1.6e-5 (an RMS of 0.004).
  EXPECT_TRUE(PlaybackGate::is_quiet_frame(std::vector<float>(240, 0.0039f).data()));
  EXPECT_FALSE(PlaybackGate::is_quiet_frame(std::vector<float>(240, 0.0041f).data()));
}

TEST(PlaybackGate, FindCutPointLandsOnAnOnsetAfterAPauseWithinKeep) {
  // keep = 4 frames (40 ms): the cut must remove at least all but 4 frames.
  struct Case {
    const char* frames;
    std::optional<std::size_t> cut;
  } cases[] = {
      {"llllqqqlll", 1680},                 // onset after 30 ms quiet, 3 frames remain
      {"llqqqllllll", std::nullopt},        // the only onset would keep 6 frames
      {"lllllqqllll", std::nullopt},        // 20 ms is not a pause
      {"lqqqlqqqlll", 1920},                // the last onset that keeps at most 4 frames
      {"llll", std::nullopt},               // nothing to cut
  };
  for (const auto& c : cases) EXPECT_EQ(PlaybackGate::find_cut_point_keeping(960, frames(c.frames)), c.cut) << c.frames;
  // keep - device seconds: 1.0 s - 0.9 s leaves 100 ms to keep.
  auto x = frames(std::string(200, 'l') + "qqq" + std::string(8, 'l'));
  EXPECT_EQ(PlaybackGate::find_cut_point(1.0, x, 0.9), 203u * 240);
  EXPECT_EQ(PlaybackGate::find_cut_point(1.0, x, 0.95), std::nullopt);
}

TEST(PlaybackGate, ArrivalRatioCountsTheLastWindow) {
  std::deque<Arrival> a;
  for (int i = 0; i < 250; ++i) a.push_back({i * 0.02, 0.02});  // 5 s at real time
  EXPECT_NEAR(PlaybackGate::arrival_ratio(a, 4.98, 2.5), 1.0, 0.01);
  EXPECT_NEAR(PlaybackGate::arrival_ratio(a, 6.23, 2.5), 0.5, 0.01);
  EXPECT_EQ(PlaybackGate::arrival_ratio({}, 1.0, 2.5), 0.0);
}

TEST(PlaybackGate, LinkSignalsSetAndClearWeak) {
  struct Case {
    std::vector<std::uint8_t> signals;
    bool weak;
  } cases[] = {
      {{1}, false},       {{1, 2}, true},        {{3, 1}, true},       {{2, 7}, true},
      {{1, 1, 4}, false}, {{1, 0, 1}, false},    {{1, 1, 0}, true},    {{1, 1, 0, 0}, false},
      {{1, 4, 1}, false},
  };
  for (const auto& c : cases) {
    core::ManualClock clock;
    PlaybackGate gate(clock);
    for (auto s : c.signals) gate.on_signal(s);
    std::string name;
    for (auto s : c.signals) name += std::to_string(s) + " ";
    EXPECT_EQ(gate.weak(), c.weak) << name;
  }
}

// ------------------------------------------------------------------ scenarios

TEST(PlaybackGate, RealTimeSpeechOnAHealthyLinkIsNeverHeldOrCut) {
  EngineSim sim;
  sim.source = testing::voiced_words(30 * kSecond, 1);
  for (int s = 0; s < 25; ++s) {
    sim.signal(0);
    sim.run(1000ms);
  }
  EXPECT_EQ(sim.passes_holding, 0u);
  EXPECT_EQ(sim.cut, 0u);
  EXPECT_FALSE(sim.gate.armed());
  EXPECT_GT(sim.played_input, 20 * kSecond);
}

// Real-time speech for 3 s, then 3 s more in a burst, then a weak link
// delivering at half speed while the burst drains.
EngineSim& start_slow_weak(EngineSim& sim, bool pauses) {
  sim.source = testing::voiced_words(60 * kSecond, 2, kSecond, pauses);
  sim.signal(0);
  sim.signal(0);
  sim.run(3000ms);
  sim.ratio = 7.0;
  sim.run(500ms);
  sim.signal(1);
  sim.signal(2);
  sim.ratio = 0.5;
  return sim;
}

TEST(PlaybackGate, WeakSlowLinkHoldsAtAPause) {
  EngineSim sim;
  start_slow_weak(sim, true);
  ASSERT_TRUE(sim.gate.weak());
  ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 6000ms));
  // Everything before the pause was played: the rest starts with 30 ms of quiet.
  EXPECT_FALSE(sim.held_when_dry);
  EXPECT_GT(sim.speech_state().unconsumed(), kSecond / 2);
  EXPECT_EQ(PlaybackGate::find_quiet_run(sim.speech_state().unconsumed_samples()), std::optional<std::size_t>(0));
  EXPECT_EQ(sim.cut, 0u);
  // While held nothing reaches the device.
  const std::size_t played = sim.played_input;
  sim.run(300ms);
  EXPECT_TRUE(sim.gate.holding());
  EXPECT_EQ(sim.played_input, played);
}

TEST(PlaybackGate, WeakSlowLinkHoldsAtOnceWhenTheOutputRunsDry) {
  EngineSim sim;
  start_slow_weak(sim, false);
  ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 8000ms));
  EXPECT_TRUE(sim.held_when_dry);
}

TEST(PlaybackGate, HoldReleasesAtAnOnsetOnceRefilled) {
  EngineSim sim;
  start_slow_weak(sim, true);
  ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 6000ms));
  sim.ratio = 1.0;
  ASSERT_TRUE(sim.run_until([&] { return !sim.gate.holding(); }, 6000ms));
  EXPECT_TRUE(sim.gate.armed());
  // At most keep (1 s, minus the empty device ring) remains, starting at an
  // onset that follows a pause.
  ASSERT_GT(sim.cut, 0u);
  EXPECT_LE(sim.last_cut_kept.size(), kSecond);
  EXPECT_TRUE(starts_with_onset_after_pause(sim.last_cut_removed, sim.last_cut_kept));
}

TEST(PlaybackGate, HoldWithoutAnOnsetEndsAfterTheMaximumHold) {
  // Continuous voice: no onset after a pause ever exists, so the release cut
  // never finds its point; the hold is bounded by max_hold.
  EngineSim sim;
  start_slow_weak(sim, false);
  ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 8000ms));
  const double held_at = sim.gate.now_s();
  sim.ratio = 1.0;
  sim.run(3000ms);
  EXPECT_TRUE(sim.gate.holding()) << "refilled, but no onset to resume at";
  ASSERT_TRUE(sim.run_until([&] { return !sim.gate.holding(); }, 10000ms));
  EXPECT_NEAR(sim.gate.now_s() - held_at, sim.gate.tuning().max_hold_s, 0.05);
  EXPECT_LE(sim.speech_state().unconsumed(), kSecond + 480);
  EXPECT_TRUE(sim.gate.armed());
}

TEST(PlaybackGate, HoldOnAPermanentlySlowLinkIsBounded) {
  EngineSim sim;
  start_slow_weak(sim, true);
  ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 6000ms));
  const double held_at = sim.gate.now_s();
  ASSERT_TRUE(sim.run_until([&] { return !sim.gate.holding(); }, 10000ms));
  EXPECT_NEAR(sim.gate.now_s() - held_at, sim.gate.tuning().max_hold_s, 0.05);
  // The queued speech plays again (stale speech may be cut at a pause first).
  const std::size_t played = sim.played_input;
  sim.run(500ms);
  EXPECT_GT(sim.played_input, played + kSecond / 4);
}

TEST(PlaybackGate, HealthySpanAbandonsTheHoldAndResumesAfterAPause) {
  for (bool ends_quiet : {false, true}) {
    SCOPED_TRACE(ends_quiet);
    EngineSim sim;
    start_slow_weak(sim, true);
    ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 6000ms));
    sim.ratio = 0.5;
    sim.signal(0);
    sim.run(2000ms);
    sim.signal(0);
    sim.run(2005ms);
    ASSERT_TRUE(sim.gate.holding());
    // The last pending audio decides whether a pause must be awaited.
    sim.send(testing::sine(200, kSecond, 480, 0.3));
    std::vector<float> tail = ends_quiet ? std::vector<float>(960, 0.f) : testing::sine(200, kSecond, 960, 0.3);
    sim.send(tail);
    sim.signal(0);  // over 4 s after the first healthy signal
    sim.ratio = 0;
    sim.run(5ms);
    EXPECT_FALSE(sim.gate.holding());
    EXPECT_FALSE(sim.gate.armed());
    EXPECT_EQ(sim.speech_state().unconsumed(), 0u);
    EXPECT_EQ(sim.gate.hold_until_pause(), !ends_quiet);
    EXPECT_TRUE(sim.gate.holding_or_waiting() == !ends_quiet);
    // New audio: 50 ms of voice, a 30 ms pause, then voice again.
    auto voice = testing::sine(250, kSecond, 1200, 0.3);
    std::vector<float> fresh = voice;
    fresh.insert(fresh.end(), 720, 0.f);
    fresh.insert(fresh.end(), voice.begin(), voice.end());
    sim.send(fresh);
    const std::size_t played = sim.played_input;
    sim.run(5ms);
    EXPECT_FALSE(sim.gate.hold_until_pause());
    const std::size_t expected_played = ends_quiet ? fresh.size() : fresh.size() - 1200 - 720;
    sim.run(200ms);
    EXPECT_EQ(sim.played_input - played, expected_played);
  }
}

TEST(PlaybackGate, WaitingForAPauseEndsAfterThreeSecondsOfSoundWithoutOne) {
  EngineSim sim;
  start_slow_weak(sim, true);
  ASSERT_TRUE(sim.run_until([&] { return sim.gate.holding(); }, 6000ms));
  sim.ratio = 0;
  sim.signal(0);
  sim.run(4005ms);
  sim.send(testing::sine(200, kSecond, 480, 0.3));
  sim.signal(0);
  sim.run(5ms);
  ASSERT_TRUE(sim.gate.hold_until_pause());
  // Unbroken sound: discarded while waiting, but for at most 3 s of it.
  const std::size_t cut_before = sim.cut;
  const auto hum = testing::sine(100, kSecond, 5 * kSecond, 0.3);
  for (std::size_t pos = 0; pos < hum.size(); pos += 480) {
    sim.send(std::span(hum).subspan(pos, 480));
    sim.run(5ms);
  }
  EXPECT_FALSE(sim.gate.hold_until_pause());
  EXPECT_EQ(sim.cut - cut_before, 3 * kSecond);
}

TEST(PlaybackGate, PlayAllNeverStopsTheOutput) {
  EngineSim sim;
  sim.gate.set_play_all();
  start_slow_weak(sim, true);
  sim.run(8000ms);
  EXPECT_EQ(sim.passes_holding, 0u);
  EXPECT_EQ(sim.cut, 0u);
}

// Drives a fresh gate to armed: a hold on a weak slow link, then released at an onset.
void arm(core::ManualClock& clock, PlaybackGate& gate, audio::common::SampleFifo& samples, audio::dsp::TempoCompressor& tempo) {
  PendingSpeech ps{samples, tempo};
  gate.on_signal(1);
  gate.on_signal(1);
  for (int i = 0; i < 50; ++i) gate.record_arrival(clock.now() + i * 20ms, 480);  // 1 s
  clock.advance(3s);
  samples.append(testing::voiced_words(kSecond / 2, 3));
  gate.decide(ps, 0.0);
  clock.advance(200ms);
  gate.decide(ps, 0.0);
  ASSERT_TRUE(gate.holding());
  for (int i = 0; i < 150; ++i) gate.record_arrival(clock.now() - 3s + i * 20ms, 480);  // 3 s at real time
  samples.clear();
  tempo.reset();
  samples.append(testing::voiced_words(2 * kSecond, 4));
  gate.decide(ps, 0.0);
  ASSERT_FALSE(gate.holding());
  ASSERT_TRUE(gate.armed());
  gate.consume(SIZE_MAX);
  samples.clear();
}

TEST(PlaybackGate, ArmedGateCutsABacklogArrivingTooFast) {
  core::ManualClock clock;
  PlaybackGate gate(clock);
  audio::common::SampleFifo samples;
  audio::dsp::TempoCompressor tempo;
  arm(clock, gate, samples, tempo);
  gate.on_signal(0);
  gate.on_signal(0);
  clock.advance(3s);
  for (int i = 0; i < 150; ++i) gate.record_arrival(clock.now() - 2500ms + i * 16ms, 480);  // ratio 1.2
  // The backlog starts 40 ms before the end of a word.
  auto backlog = testing::sine(220, kSecond, 960, 0.3);
  backlog.insert(backlog.end(), 1440, 0.f);
  const auto more = testing::voiced_words(3 * kSecond, 5);
  backlog.insert(backlog.end(), more.begin(), more.end());
  samples.append(backlog);
  gate.add_pending_chunk(gate.now_s(), backlog.size());
  const double device_s = 0.05;
  const auto cut = gate.trim_check(samples.samples(), device_s);
  ASSERT_TRUE(cut);
  EXPECT_LE(backlog.size() - *cut, static_cast<std::size_t>((1.0 - device_s) * kSecond));
  EXPECT_TRUE(starts_with_onset_after_pause(std::span(backlog).first(*cut), std::span(backlog).subspan(*cut)));

  // The fill loop plays up to the next pause, then cuts there.
  PendingSpeech ps{samples, tempo};
  const auto q = PlaybackGate::find_quiet_run(samples.samples());
  ASSERT_TRUE(q && *q > 0) << "the backlog starts inside a word";
  auto plan = gate.before_block(ps, device_s);
  EXPECT_TRUE(plan.produce);
  EXPECT_EQ(plan.visible, *q);
  std::vector<float> out;
  tempo.produce(samples, 1.0, out, 240, plan.visible);
  while (tempo.unconsumed(samples) + *q > backlog.size()) {
    plan = gate.before_block(ps, device_s);
    tempo.produce(samples, 1.0, out, 240, plan.visible);
  }
  plan = gate.before_block(ps, device_s);
  EXPECT_TRUE(plan.produce);
  EXPECT_LE(samples.size(), static_cast<std::size_t>((1.0 - device_s) * kSecond));
  EXPECT_FALSE(PlaybackGate::is_quiet_frame(samples.data())) << "resumes at an onset";
}

TEST(PlaybackGate, ArmedGateOnAWeakLinkCutsStaleSpeech) {
  for (double age : {5.5, 5.3}) {
    SCOPED_TRACE(age);
    core::ManualClock clock;
    PlaybackGate gate(clock);
    audio::common::SampleFifo samples;
    audio::dsp::TempoCompressor tempo;
    arm(clock, gate, samples, tempo);
    clock.advance(6s);  // no arrivals in the window: ratio 0
    ASSERT_TRUE(gate.weak());
    const auto backlog = testing::voiced_words(3 * kSecond, 6);
    samples.append(backlog);
    gate.add_pending_chunk(gate.now_s() - age, backlog.size());
    const auto cut = gate.trim_check(samples.samples(), 0.6);
    if (age + 0.6 <= gate.tuning().max_latency_s) {
      EXPECT_FALSE(cut);
    } else {
      ASSERT_TRUE(cut);
      // The device seconds are not subtracted from keep here.
      EXPECT_LE(backlog.size() - *cut, kSecond);
      EXPECT_GT(backlog.size() - *cut, static_cast<std::size_t>(0.4 * kSecond) - 1) << "device not subtracted";
    }
  }
}

TEST(PlaybackGate, FlushKeepsPlayAllAndTheLinkState) {
  core::ManualClock clock;
  PlaybackGate gate(clock);
  audio::common::SampleFifo samples;
  audio::dsp::TempoCompressor tempo;
  arm(clock, gate, samples, tempo);
  gate.set_play_all();
  gate.reset();
  EXPECT_FALSE(gate.armed());
  EXPECT_FALSE(gate.holding());
  EXPECT_TRUE(gate.arrivals().empty());
  EXPECT_TRUE(gate.play_all());
  EXPECT_TRUE(gate.weak());
}

}  // namespace
}  // namespace omvi::audio::playback
