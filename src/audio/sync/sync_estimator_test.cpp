#include "audio/sync/sync_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::sync {
namespace {

using testing::speech_like;
using testing::gaussian_noise;
using testing::uniform_noise;

constexpr std::uint32_t kRate = 24'000;
constexpr std::size_t kChunk = 480;

// One report that was not NotReady, with the sample count at which it came.
struct Reported {
  std::uint64_t total;
  SyncReport report;
  SyncStatus status;
  Alignment alignment;  // after the report
  bool alignment_changed;
};

struct FedRun {
  std::vector<Reported> reports;
  std::vector<float> mic_out;
  std::vector<float> reference_out;
  std::vector<Alignment> alignment_changes;
  std::vector<Alignment> canceller_resets;  // the alignment each reset came with
  std::size_t feeds_without_report = 0;
};

// Feeds the pair in 20 ms chunks as the capture pipeline does: the raw pair to
// the estimator, then through its delay lines.
FedRun feed_all(SyncEstimator& e, const std::vector<float>& mic, const std::vector<float>& reference) {
  FedRun r;
  r.mic_out.resize(mic.size());
  r.reference_out.resize(reference.size());
  for (std::size_t at = 0; at < mic.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, mic.size() - at);
    const auto m = std::span(mic).subspan(at, n);
    const auto ref = std::span(reference).subspan(at, n);
    const SyncFeed f = e.feed(m, ref);
    if (!f.report) {
      ++r.feeds_without_report;
    } else if (auto status = report_status(*f.report)) {
      r.reports.push_back({e.total_samples(), *f.report, *status, e.alignment(), f.alignment_changed});
    }
    if (f.alignment_changed) r.alignment_changes.push_back(e.alignment());
    if (f.reset_canceller) r.canceller_resets.push_back(e.alignment());
    EXPECT_TRUE(f.alignment_changed || !f.reset_canceller) << "a reset without an alignment change at " << at;
    e.align(m, ref, std::span(r.mic_out).subspan(at, n), std::span(r.reference_out).subspan(at, n));
  }
  return r;
}

// A reference and a microphone that hears it `lag_at(i)` samples later, scaled.
testing::DelayedPair pair_with_lag(const std::vector<float>& source, std::size_t n,
                                   const std::function<std::int64_t(std::size_t)>& lag_at, float gain) {
  const std::size_t pad = 15'000;  // beyond any lag used here
  testing::DelayedPair p{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    p.reference[i] = source[i + pad];
    p.mic[i] = gain * source[static_cast<std::size_t>(static_cast<std::int64_t>(i + pad) - lag_at(i))];
  }
  return p;
}

}  // namespace

void PrintTo(const Alignment& a, std::ostream* os) { *os << to_string(a); }

namespace {

std::size_t seconds(double s) { return static_cast<std::size_t>(s * kRate); }

SyncEstimator estimator(SyncEstimatorOptions options = {}) { return SyncEstimator(kRate, std::move(options)); }

// Noise at the reference and its echo in the microphone, `lag_before` samples
// late until `change_at_s` and `lag_after` from then on.
testing::DelayedPair noise_echo(double total_s, std::uint32_t seed, std::int64_t lag_before, std::int64_t lag_after,
                                double change_at_s) {
  const std::size_t n = seconds(total_s);
  const std::size_t change = seconds(change_at_s);
  return pair_with_lag(gaussian_noise(n + 30'000, seed), n,
                       [&](std::size_t i) { return i < change ? lag_before : lag_after; }, 0.5f);
}

TEST(SyncEstimator, SizesFollowTheSampleRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t window;
    std::size_t max_lag;
  };
  for (const Case c : {Case{24'000, 32'768, 14'400}, Case{16'000, 16'384, 9'600}, Case{8'000, 8'192, 4'800},
                       Case{1'000, 4'096, 960}, Case{48'000, 65'536, 28'800}}) {
    SyncEstimator e(c.rate);
    EXPECT_EQ(e.sizes().window_samples, c.window) << c.rate;
    EXPECT_EQ(e.sizes().max_lag_samples, c.max_lag) << c.rate;
    EXPECT_EQ(e.sizes().transform_size, 2 * c.window) << c.rate;
    EXPECT_EQ(e.mic_delay_line().max_delay_samples(), c.max_lag) << c.rate;
    EXPECT_EQ(e.speaker_delay_line().max_delay_samples(), c.max_lag) << c.rate;
    EXPECT_EQ(e.alignment(), Alignment::none());
    EXPECT_EQ(e.state(), SyncState::Searching);
  }
}

TEST(SyncEstimator, AnalysesOnlyOnceAWindowIsFullThenEvery16000Samples) {
  SyncEstimator e = estimator();
  const std::vector<float> silence(seconds(4.0), 0.0f);
  const FedRun r = feed_all(e, silence, silence);
  std::vector<std::uint64_t> at;
  for (const auto& x : r.reports) at.push_back(x.total);
  // 69 chunks reach the 32,768-sample window; then 34 chunks reach 16,000 samples each time.
  EXPECT_EQ(at, (std::vector<std::uint64_t>{33'120, 49'440, 65'760, 82'080}));
}

struct LockCase {
  const char* name;
  bool speech;
  std::int64_t lag;
  float gain;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LocksAndAligns : public ::testing::TestWithParam<LockCase> {};

TEST_P(LocksAndAligns, LocksAtTheKnownLagAndAlignsTheStreamsSampleExactly) {
  const LockCase c = GetParam();
  const std::size_t n = seconds(8.0);
  const auto source = c.speech ? speech_like(n + 30'000, 7) : gaussian_noise(n + 30'000, 7);
  const auto pair = pair_with_lag(source, n, [&](std::size_t) { return c.lag; }, c.gain);

  SyncEstimator e = estimator();
  const FedRun r = feed_all(e, pair.mic, pair.reference);

  ASSERT_EQ(e.state(), SyncState::Locked);
  EXPECT_EQ(e.lock(), c.lag);
  EXPECT_EQ(e.alignment(), Alignment::from_lag(c.lag));
  EXPECT_EQ(r.alignment_changes, std::vector<Alignment>{Alignment::from_lag(c.lag)});
  if (c.lag > 0) {
    EXPECT_EQ(e.alignment(), Alignment::delay_speaker(static_cast<std::size_t>(c.lag)));
  } else {
    EXPECT_EQ(e.alignment(), Alignment::delay_mic(static_cast<std::size_t>(-c.lag)));
  }

  // The lock comes with the third analysis, every one of which was accepted.
  std::size_t lock_report = 0;
  while (lock_report < r.reports.size() && r.reports[lock_report].status.state != SyncState::Locked) ++lock_report;
  ASSERT_LT(lock_report, r.reports.size());
  if (!c.speech) {
    EXPECT_EQ(lock_report, 2u);
  }
  for (const auto& x : r.reports) EXPECT_TRUE(std::holds_alternative<SyncEstimate>(x.report)) << describe(x.report);

  // From the chunk of the lock on, the aligned microphone is exactly the
  // aligned reference times the echo gain.
  const std::uint64_t locked_from = r.reports[lock_report].total - kChunk;
  std::size_t mismatches = 0;
  for (std::size_t i = locked_from; i < n; ++i) mismatches += r.mic_out[i] != c.gain * r.reference_out[i];
  EXPECT_EQ(mismatches, 0u);
  // Before it, they were not aligned.
  std::size_t before = 0;
  for (std::size_t i = 0; i < locked_from; ++i) before += r.mic_out[i] == c.gain * r.reference_out[i];
  EXPECT_LT(before, locked_from / 10);
}

INSTANTIATE_TEST_SUITE_P(
    KnownDelays, LocksAndAligns,
    ::testing::Values(LockCase{"noise_reference_leads_3000", false, 3000, 0.5f},
                      LockCase{"noise_mic_leads_500", false, -500, 0.5f},
                      LockCase{"speech_reference_leads_3000", true, 3000, 0.3f},
                      LockCase{"speech_mic_leads_500", true, -500, 0.3f},
                      LockCase{"noise_one_sample", false, 1, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncEstimator, FollowsASmallDriftThroughTheMedian) {
  const auto pair = noise_echo(14.0, 11, 3000, 3020, 5.0);
  SyncEstimator e = estimator();
  const FedRun r = feed_all(e, pair.mic, pair.reference);
  EXPECT_EQ(r.alignment_changes, (std::vector<Alignment>{Alignment::delay_speaker(3000), Alignment::delay_speaker(3020)}));
  EXPECT_EQ(e.lock(), 3020);
  for (const auto& x : r.reports) EXPECT_NE(x.status.state, SyncState::Holding) << describe(x.report);
  // The drift shows in the estimate that saw the change.
  bool drift_seen = false;
  for (const auto& x : r.reports) {
    if (const auto* est = std::get_if<SyncEstimate>(&x.report); est && est->slope_samples_per_s) {
      drift_seen = drift_seen || *est->slope_samples_per_s > 1.0f;
    }
  }
  EXPECT_TRUE(drift_seen);
}

TEST(SyncEstimator, ALockMovingByOneOrTwoSamplesKeepsTheAlignment) {
  // A lock that moves by a sample or two (a peak between two samples) leaves
  // the alignment alone. A larger move within the candidate tolerance (24
  // samples) moves the alignment but keeps the echo canceller's statistics;
  // a larger one resets the canceller as the first lock did.
  struct Case {
    std::int64_t after;
    std::vector<Alignment> changes;
    std::vector<Alignment> resets;
  };
  const auto at = [](std::size_t n) { return Alignment::delay_speaker(n); };
  const Case cases[] = {
      {3001, {at(3000)}, {at(3000)}},
      {3002, {at(3000)}, {at(3000)}},
      {3003, {at(3000), at(3003)}, {at(3000)}},
      {2997, {at(3000), at(2997)}, {at(3000)}},
      {3024, {at(3000), at(3024)}, {at(3000)}},
      {2976, {at(3000), at(2976)}, {at(3000)}},
      {3030, {at(3000), at(3030)}, {at(3000), at(3030)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const auto pair = noise_echo(14.0, 31, 3000, c.after, 5.0);
    SyncEstimator e = estimator();
    const FedRun r = feed_all(e, pair.mic, pair.reference);
    EXPECT_EQ(e.lock(), c.after);
    EXPECT_EQ(r.alignment_changes, c.changes);
    EXPECT_EQ(r.canceller_resets, c.resets);
  }
}

TEST(SyncEstimator, AJumpHoldsThenLosesTheLockAndTheNewLagIsFound) {
  const auto pair = noise_echo(16.0, 12, 3000, 3100, 5.0);
  SyncEstimator e = estimator();
  const FedRun r = feed_all(e, pair.mic, pair.reference);

  EXPECT_EQ(r.alignment_changes, (std::vector<Alignment>{Alignment::delay_speaker(3000), Alignment::none(),
                                                         Alignment::delay_speaker(3100)}));
  EXPECT_EQ(r.canceller_resets, r.alignment_changes) << "a lost lock and a new one each reset the canceller";
  EXPECT_EQ(e.lock(), 3100);

  // The analyses after the change: jumps held the old alignment, the third miss lost it.
  std::vector<SyncState> states_after_change;
  for (const auto& x : r.reports) {
    if (x.total > seconds(5.0)) states_after_change.push_back(x.status.state);
  }
  const auto lost = std::find(states_after_change.begin(), states_after_change.end(), SyncState::Lost);
  ASSERT_NE(lost, states_after_change.end());
  ASSERT_GE(lost - states_after_change.begin(), 2);
  EXPECT_EQ(*(lost - 1), SyncState::Holding);
  EXPECT_EQ(*(lost - 2), SyncState::Holding);
  bool jump_reported = false;
  for (const auto& x : r.reports) {
    if (const auto* rej = std::get_if<SyncRejected>(&x.report); rej && rej->jump) {
      jump_reported = true;
      EXPECT_EQ(*rej->jump, 3000);
      EXPECT_EQ(rej->measurement.lag, 3100);
      if (x.status.state == SyncState::Holding) {
        EXPECT_EQ(x.alignment, Alignment::delay_speaker(3000)) << "a jump keeps the alignment until the lock is lost";
      }
    }
  }
  EXPECT_TRUE(jump_reported);
  EXPECT_EQ(std::count(states_after_change.begin(), states_after_change.end(), SyncState::Lost), 1);
}

TEST(SyncEstimator, ThreeGatedAnalysesWhileLockedLoseTheLock) {
  auto pair = noise_echo(12.0, 13, 3000, 3000, 0.0);
  // The loudspeaker falls silent after 5 s: so does its echo.
  for (std::size_t i = seconds(5.0); i < pair.mic.size(); ++i) pair.reference[i] = pair.mic[i] = 0.0f;
  SyncEstimator e = estimator();
  const FedRun r = feed_all(e, pair.mic, pair.reference);

  EXPECT_EQ(r.alignment_changes, (std::vector<Alignment>{Alignment::delay_speaker(3000), Alignment::none()}));
  auto lost = std::find_if(r.reports.begin(), r.reports.end(), [](const auto& x) { return x.status.state == SyncState::Lost; });
  ASSERT_NE(lost, r.reports.end());
  ASSERT_GE(lost - r.reports.begin(), 2);
  for (auto it = lost - 2; it <= lost; ++it) EXPECT_TRUE(std::holds_alternative<SyncGated>(it->report)) << describe(it->report);
  EXPECT_EQ((lost - 2)->status.state, SyncState::Holding);
  EXPECT_EQ((lost - 1)->status.state, SyncState::Holding);
  EXPECT_EQ(lost->status.lock, 3000);
  EXPECT_EQ(lost->alignment, Alignment::none());
  EXPECT_FALSE(e.lock());
  // Silence after the loss is gated without any further change.
  for (auto it = lost + 1; it != r.reports.end(); ++it) EXPECT_EQ(it->status.state, SyncState::Searching);
}

TEST(SyncEstimator, NeverLocksOnUncorrelatedSignalsOrSilence) {
  const std::size_t n = seconds(30.0);
  const std::vector<float> silence(n, 0.0f);
  const std::vector<float> nan(n, std::numeric_limits<float>::quiet_NaN());
  struct Case {
    const char* name;
    std::vector<float> mic;
    std::vector<float> reference;
  };
  const Case cases[] = {
      {"independent noise", gaussian_noise(n, 21), gaussian_noise(n, 22)},
      {"independent speech-like", speech_like(n, 23), speech_like(n, 24)},
      {"speech-like microphone, noise reference", speech_like(n, 25), gaussian_noise(n, 26)},
      {"silence", silence, silence},
      {"silent reference", gaussian_noise(n, 27), silence},
      {"silent microphone", silence, gaussian_noise(n, 28)},
      {"non-finite microphone", nan, gaussian_noise(n, 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEstimator e = estimator();
    const FedRun r = feed_all(e, c.mic, c.reference);
    EXPECT_GE(r.reports.size(), 40u);
    EXPECT_TRUE(r.alignment_changes.empty());
    for (const auto& x : r.reports) {
      ASSERT_FALSE(x.status.lock) << describe(x.report);
      EXPECT_NE(x.status.state, SyncState::Locked);
    }
    // With no lock ever made, the delay lines pass both streams unchanged.
    EXPECT_EQ(std::memcmp(r.reference_out.data(), c.reference.data(), n * sizeof(float)), 0);
  }
}

// The reference heard in a room: the direct sound `delay` samples late, one
// strong reflection `reflection_gain` times it `reflection_late` samples after
// it, a sparse decaying tail of 300 weaker reflections over 0.3 s (-60 dB at
// its end) and microphone noise at -60 dBFS.
std::vector<float> in_a_room(const std::vector<float>& source, std::size_t n, std::size_t delay, float reflection_gain,
                             std::size_t reflection_late, std::uint32_t seed) {
  const std::size_t tail = seconds(0.3);
  std::vector<std::pair<std::size_t, float>> taps{{0, 1.0f}, {reflection_late, reflection_gain}};
  const auto where = uniform_noise(300, seed, 0.5);
  const auto gain = gaussian_noise(300, seed + 1, 0.3f);
  for (std::size_t i = 0; i < where.size(); ++i) {
    const auto at = static_cast<std::size_t>((where[i] + 0.5f) * static_cast<float>(tail - reflection_late - 1)) +
                    reflection_late + 1;
    taps.emplace_back(at, gain[i] * std::exp(-6.9f * static_cast<float>(at) / static_cast<float>(tail)));
  }
  auto mic = gaussian_noise(n, seed + 2, 0.001f);
  for (const auto& [at, g] : taps) {
    for (std::size_t i = delay + at; i < n; ++i) mic[i] += 0.3f * g * source[i - delay - at];
  }
  return mic;
}

TEST(SyncEstimator, AStrongEarlyReflectionLocksOnTheDirectPath) {
  // A reflection 50-100 % as strong as the direct sound and 1-6 ms after it is
  // part of the same echo path (the canceller covers it): the lock is the
  // direct path, within 5 s, and never the reflection. With the reflection as
  // strong as the direct sound either peak can be the larger.
  constexpr std::size_t kDelay = 2400;
  const std::size_t n = seconds(6.0);
  std::uint32_t seed = 300;
  for (const float strength : {0.5f, -0.7f, -0.85f, 1.0f, -1.0f}) {
    for (const double late_ms : {1.0, 2.3, 4.0, 6.0}) {
      const auto late = static_cast<std::size_t>(late_ms * kRate / 1000.0);
      SCOPED_TRACE("reflection " + std::to_string(strength) + " of the direct sound, " + std::to_string(late) +
                   " samples after it");
      const auto reference = speech_like(n, seed);
      const auto mic = in_a_room(reference, n, kDelay, strength, late, seed + 1);
      seed += 2;
      SyncEstimator e = estimator();
      const FedRun r = feed_all(e, mic, reference);
      const auto locked = std::find_if(r.reports.begin(), r.reports.end(),
                                       [](const Reported& x) { return x.status.state == SyncState::Locked; });
      ASSERT_NE(locked, r.reports.end());
      EXPECT_LE(locked->total, seconds(5.0)) << describe(locked->report);
      EXPECT_EQ(locked->status.lock, static_cast<std::int64_t>(kDelay)) << describe(locked->report);
      EXPECT_EQ(r.alignment_changes, std::vector<Alignment>{Alignment::delay_speaker(kDelay)});
    }
  }
}

TEST(SyncEstimator, IndependentTalkersNeverLock) {
  // Two people who do not hear each other, each in a room of their own with a
  // strong early reflection: their correlation has clusters of chance peaks but
  // no echo, and the wider reach of an echo's own paths must not make a lock of it.
  const std::size_t n = seconds(30.0);
  struct Case {
    std::uint32_t reference_seed;
    std::uint32_t mic_seed;
    float reflection;  // in the microphone's room; 0 for none
  };
  for (const Case c : {Case{401, 402, 0.0f}, Case{403, 404, 0.85f}, Case{405, 406, -1.0f}, Case{407, 408, 0.5f}}) {
    SCOPED_TRACE(std::to_string(c.reference_seed) + "/" + std::to_string(c.mic_seed));
    const auto talker = speech_like(n, c.mic_seed);
    const auto reference = in_a_room(speech_like(n, c.reference_seed), n, 0, c.reflection, 50, c.reference_seed + 10);
    const auto mic = in_a_room(talker, n, 0, c.reflection, 60, c.mic_seed + 10);
    SyncEstimator e = estimator();
    const FedRun r = feed_all(e, mic, reference);
    EXPECT_GE(r.reports.size(), 40u);
    EXPECT_TRUE(r.alignment_changes.empty());
    for (const auto& x : r.reports) {
      ASSERT_FALSE(x.status.lock) << describe(x.report);
      EXPECT_NE(x.status.state, SyncState::Locked);
    }
  }
}

TEST(SyncEstimator, AFaultInsideTheAnalysisIsCaughtAndTheCaptureGoesOn) {
  const auto pair = noise_echo(8.0, 31, 3000, 3000, 0.0);
  int analyses = 0;
  SyncEstimatorOptions options;
  options.before_analysis = [&] {
    if (++analyses == 2) throw std::out_of_range("broken invariant");
  };
  SyncEstimator e = estimator(std::move(options));
  const FedRun r = feed_all(e, pair.mic, pair.reference);

  EXPECT_EQ(e.faults(), 1u);
  EXPECT_EQ(r.feeds_without_report, 1u);
  // The faulty analysis only delayed the lock by one analysis.
  EXPECT_EQ(e.lock(), 3000);
  EXPECT_EQ(e.alignment(), Alignment::delay_speaker(3000));
  EXPECT_EQ(r.reports.size(), static_cast<std::size_t>(analyses - 1));
  EXPECT_EQ(r.reports[2].status.state, SyncState::Locked);
  // The delay lines kept running through the fault.
  EXPECT_EQ(r.mic_out.back(), 0.5f * r.reference_out.back());
}

TEST(SyncEstimator, ProbeModeIsReadFromTheEnvironmentOnceAtSetUp) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"true", false}, Case{"01", false},
                       Case{"0", false}, Case{"1 ", false}}) {
    EXPECT_EQ(probe_mode_from_value(c.value), c.on) << (c.value ? c.value : "(unset)");
  }

  ASSERT_EQ(setenv("AUDIO_SYNC_PROBE", "1", 1), 0);
  SyncEstimator on = new_sync_estimator(kRate);
  ASSERT_EQ(setenv("AUDIO_SYNC_PROBE", "true", 1), 0);
  SyncEstimator off = new_sync_estimator(kRate);
  ASSERT_EQ(unsetenv("AUDIO_SYNC_PROBE"), 0);
  EXPECT_TRUE(on.probe().enabled());
  EXPECT_FALSE(off.probe().enabled());
}

TEST(SyncEstimator, ProbeNotesEachChangeOfStateOrLockOnce) {
  const auto pair = noise_echo(6.0, 41, 3000, 3000, 0.0);
  testing::CapturingLogSink sink;
  SyncEstimatorOptions options;
  options.probe_mode = true;
  options.log_sink = &sink;
  SyncEstimator e = estimator(std::move(options));
  const FedRun r = feed_all(e, pair.mic, pair.reference);
  ASSERT_EQ(e.state(), SyncState::Locked);
  ASSERT_EQ(sink.lines().size(), 2u);
  EXPECT_EQ(sink.lines()[0].rfind("audio sync: collecting, no lock", 0), 0u) << sink.lines()[0];
  EXPECT_EQ(sink.lines()[1].rfind("audio sync: locked lock=3000 (125.0 ms)", 0), 0u) << sink.lines()[1];
  EXPECT_EQ(e.probe().noted_state(), SyncState::Locked);
  EXPECT_EQ(e.probe().noted_lock(), 3000);

  // Off, the same run notes nothing; the audio path is the same either way.
  testing::CapturingLogSink quiet;
  SyncEstimatorOptions off;
  off.log_sink = &quiet;
  SyncEstimator f = estimator(std::move(off));
  const FedRun r2 = feed_all(f, pair.mic, pair.reference);
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_FALSE(f.probe().noted_state());
  EXPECT_EQ(r.mic_out, r2.mic_out);
  EXPECT_EQ(r.reference_out, r2.reference_out);
}

TEST(SyncEstimator, FeedingAndAligningAllocateNothing) {
  // Locks, loses the lock on a jump and locks again: every path of the analysis.
  const std::size_t n = seconds(16.0);
  const auto pair = noise_echo(16.0, 51, -500, 3000, 6.0);
  SyncEstimatorOptions options;
  options.probe_mode = true;
  SyncEstimator e = estimator(std::move(options));
  std::vector<float> mic_out(kChunk), ref_out(kChunk);
  std::size_t reports = 0;

  testing::start_counting_allocations();
  for (std::size_t at = 0; at + kChunk <= n; at += kChunk) {
    const auto m = std::span(pair.mic).subspan(at, kChunk);
    const auto ref = std::span(pair.reference).subspan(at, kChunk);
    const SyncFeed f = e.feed(m, ref);
    reports += f.report && !std::holds_alternative<SyncNotReady>(*f.report);
    e.align(m, ref, mic_out, ref_out);
  }
  const std::size_t allocations = testing::stop_counting_allocations();

  EXPECT_EQ(allocations, 0u);
  // The counter does see allocations.
  testing::start_counting_allocations();
  auto buffer = std::make_unique<std::vector<float>>(kChunk);
  const std::size_t seen = testing::stop_counting_allocations();
  EXPECT_EQ(buffer->size(), kChunk);
  EXPECT_GE(seen, 1u);
}

}  // namespace
}  // namespace omvi::audio::sync
