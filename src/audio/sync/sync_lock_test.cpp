/*
 * Drives the lock state machine with hand-built peaks and compares the returned snapshots, and in
 * places the SyncLock itself, with fixed values. Strong peaks pass the thresholds in either state
 * and weak ones fail in either, so the lags and the order of calls decide the path. Tests that
 * need a held lock start from locked_at, the others from a default SyncLock, and no lock is shared
 * between tests. The last two tests call the median and candidate helpers directly.
 */
#include "audio/sync/sync_lock.h"

#include <gtest/gtest.h>

#include <vector>

namespace omvi::audio::sync {
namespace {

// The last two values are the peak-to-mean and peak-to-second ratios, the only ones besides the
// lag that the judging code reads.
PhatPeak strong(std::int64_t lag) { return PhatPeak{lag, 1000.0f, 40.0f, 3.0f}; }
PhatPeak weak(std::int64_t lag) { return PhatPeak{lag, 100.0f, 5.0f, 1.01f}; }

// Goes through the normal collecting path, so the returned lock has three history entries and
// counts in later steps start at 3.
SyncLock locked_at(std::int64_t lag) {
  SyncLock lock;
  for (int i = 0; i < 3; ++i) sync_judge_peak(lock, strong(lag));
  EXPECT_EQ(lock.state, SyncState::Locked);
  EXPECT_EQ(lock.lock, lag);
  return lock;
}

struct Step {
  SyncState state;
  std::optional<std::int64_t> lock;
  std::uint64_t count;
};

void expect_steps(const std::vector<SyncStatus>& got, const std::vector<Step>& want) {
  // A fatal check, so a length mismatch returns before the loop can index past the end of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(got[i].state, want[i].state);
    EXPECT_EQ(got[i].lock, want[i].lock);
    EXPECT_EQ(got[i].count, want[i].count);
  }
}

TEST(SyncLock, ThreeAgreeingMeasurementsMakeALockAtTheirMedian) {
  SyncLock lock;
  std::vector<SyncStatus> s;
  // 2990 is 20 from 3010, and 3001 is 1 from their median of 3000, so nothing clears the queue.
  // Sorted, the three give 3001.
  for (std::int64_t lag : {3010, 2990, 3001}) s.push_back(sync_judge_peak(lock, strong(lag)).status);
  expect_steps(s, {{SyncState::Collecting, std::nullopt, 1},
                   {SyncState::Collecting, std::nullopt, 2},
                   {SyncState::Locked, 3001, 3}});
  // The confirmed lags have moved to the history, which supplies the count of 3 in the last step.
  EXPECT_TRUE(lock.candidates.empty());
  EXPECT_EQ(lock.history.size(), 3u);
}

TEST(SyncLock, DistantMeasurementWhileCollectingClearsTheCandidates) {
  SyncLock lock;
  sync_judge_peak(lock, strong(3000));
  sync_judge_peak(lock, strong(3000));
  // 25 samples from the median of the confirmed candidates: they are cleared
  // and the new lag is the only candidate.
  const SyncStatus s = sync_judge_peak(lock, strong(3025)).status;
  EXPECT_EQ(s.state, SyncState::Collecting);
  EXPECT_EQ(s.count, 1u);
  ASSERT_EQ(collect_sync_detections(lock.candidates).size(), 1u);
  EXPECT_EQ(collect_sync_detections(lock.candidates)[0], 3025);
  // Within 24 samples they stay: two more make the lock.
  sync_judge_peak(lock, strong(3001));
  // 3001 is exactly 24 from 3025 and stays. The median of that pair is 3013, so 3024 stays as
  // well, and 3001, 3024, 3025 give 3024.
  EXPECT_EQ(sync_judge_peak(lock, strong(3024)).status.lock, 3024);
}

TEST(SyncLock, MissesWhileCollectingEmptyTheQueueOnlyWhenNoConfirmedCandidateRemains) {
  SyncLock lock;
  sync_judge_peak(lock, strong(-500));
  std::vector<SyncStatus> s;
  // Three misses fill the queue behind -500 without displacing it, so the count stays at 1 until
  // the fourth.
  for (int i = 0; i < 4; ++i) s.push_back(sync_gate_miss(lock));
  // The queue holds four entries: the fourth miss pushes the only confirmed one out.
  expect_steps(s, {{SyncState::Collecting, std::nullopt, 1},
                   {SyncState::Collecting, std::nullopt, 1},
                   {SyncState::Collecting, std::nullopt, 1},
                   {SyncState::Searching, std::nullopt, 0}});
  // The leftover misses are cleared too, so the next search starts with an empty queue.
  EXPECT_TRUE(lock.candidates.empty());
  // A miss while searching changes nothing but the counters.
  EXPECT_EQ(sync_judge_peak(lock, weak(10)).status.state, SyncState::Searching);
  EXPECT_EQ(lock.rejected, 1u);
  EXPECT_EQ(lock.gated, 4u);
}

TEST(SyncLock, MissesInterleavedWithAgreeingMeasurementsStillLock) {
  SyncLock lock;
  sync_judge_peak(lock, strong(700));
  // The weak peak is queued as a miss and its lag of 12 is dropped, so it neither clears the queue
  // nor shifts the median.
  sync_judge_peak(lock, weak(12));
  sync_judge_peak(lock, strong(705));
  // This fills the fourth and last slot while 700 is still queued. The confirmed lags 699, 700 and
  // 705 have the median 700.
  const SyncStatus s = sync_judge_peak(lock, strong(699)).status;
  EXPECT_EQ(s.state, SyncState::Locked);
  EXPECT_EQ(s.lock, 700);
}

TEST(SyncLock, AJumpHoldsTheLockAndThreeInARowLoseIt) {
  SyncLock lock = locked_at(3000);
  std::vector<SyncJudgement> j;
  j.push_back(sync_judge_peak(lock, strong(3100)));  // a jump: holding
  j.push_back(sync_judge_peak(lock, strong(3010)));  // within 48: locked again, misses reset
  // The accepted 3010 reset the miss count, so it takes three more jumps to lose the lock, not
  // two.
  for (int i = 0; i < 3; ++i) j.push_back(sync_judge_peak(lock, strong(3100)));

  EXPECT_EQ(j[0].verdict, SyncVerdict::Jump);
  EXPECT_EQ(j[0].jump, 3000);
  EXPECT_EQ(j[1].verdict, SyncVerdict::Accepted);
  std::vector<SyncStatus> s;
  for (const auto& x : j) s.push_back(x.status);
  // A jump never enters the history, so the count grows only with 3010. The median of 3000, 3000,
  // 3000, 3010 is still 3000. The Lost step shows the lock and count from before the reset.
  expect_steps(s, {{SyncState::Holding, 3000, 3},
                   {SyncState::Locked, 3000, 4},
                   {SyncState::Holding, 3000, 4},
                   {SyncState::Holding, 3000, 4},
                   {SyncState::Lost, 3000, 4}});
  // The jump total runs on across the reset of the miss count: one before 3010 and three after it.
  EXPECT_EQ(s.back().jumps, 4u);
  EXPECT_EQ(s.back().lag, 3100);
  EXPECT_EQ(lock.state, SyncState::Searching);
  EXPECT_FALSE(lock.lock);
  EXPECT_TRUE(lock.history.empty());
  EXPECT_EQ(lock.misses, 0u);
}

TEST(SyncLock, GatedAnalysesWhileLockedLoseTheLock) {
  SyncLock lock = locked_at(-500);
  std::vector<SyncStatus> s;
  for (int i = 0; i < 3; ++i) s.push_back(sync_gate_miss(lock));
  // The count stays at 3 because gated misses leave the history alone until the third one drops
  // the lock.
  expect_steps(s, {{SyncState::Holding, -500, 3}, {SyncState::Holding, -500, 3}, {SyncState::Lost, -500, 3}});
  EXPECT_FALSE(s[0].lag);
  EXPECT_FALSE(s[0].confidence);
  EXPECT_EQ(s[2].gated, 3u);
  EXPECT_EQ(lock.state, SyncState::Searching);
}

TEST(SyncLock, LockUsesLooserThresholdsThanSearch) {
  const PhatPeak middling{100, 50.0f, 9.0f, 1.1f};  // between the locked and the search thresholds
  SyncLock searching;
  const SyncJudgement a = sync_judge_peak(searching, middling);
  EXPECT_EQ(a.verdict, SyncVerdict::Rejected);
  // Against the search thresholds the terms are 0.9 and about 0.957; the smaller is below 1, which
  // matches the rejection.
  EXPECT_FLOAT_EQ(*a.status.confidence, std::min(9.0f / 10.0f, 1.1f / 1.15f));

  SyncLock locked = locked_at(100);
  // The lag equals the held lock, so the jump test cannot interfere and only the thresholds differ
  // from the first case.
  const SyncJudgement b = sync_judge_peak(locked, middling);
  EXPECT_EQ(b.verdict, SyncVerdict::Accepted);
  // The same ratios against the locked thresholds give 1.125 and about 1.048, so the confidence is
  // above 1.
  EXPECT_FLOAT_EQ(*b.status.confidence, std::min(9.0f / 8.0f, 1.1f / 1.05f));
}

TEST(SyncLock, LockFollowsTheMedianOfTheLastFiveAcceptedLags) {
  SyncLock lock = locked_at(3000);  // history 3000 ×3
  std::vector<std::optional<std::int64_t>> locks;
  for (std::int64_t lag : {3020, 3020, 3020, 3040, 3040, 3040}) {
    locks.push_back(sync_judge_peak(lock, strong(lag)).status.lock);
  }
  // 3000×3+3020 → 3000; 3000×3+3020×2 → 3000; 3000×2+3020×3 → 3020; then the
  // history slides on (each lag is within 48 of the lock it is compared with).
  EXPECT_EQ(locks, (std::vector<std::optional<std::int64_t>>{3000, 3000, 3020, 3020, 3020, 3040}));
}

TEST(SyncLock, MedianOfTheLagHistory) {
  SyncLock lock;
  std::vector<std::int64_t> locks;
  for (std::int64_t lag : {10, 30, 20}) {
    // Called without the state machine, so the lock value is set although the state stays
    // Searching. The second push averages 10 and 30 to 20.
    push_lag_median(lock, lag);
    locks.push_back(*lock.lock);
  }
  EXPECT_EQ(locks, (std::vector<std::int64_t>{10, 20, 20}));
  push_lag_median(lock, 40);
  push_lag_median(lock, 50);
  push_lag_median(lock, 60);  // the sixth drops the first (10): 20 30 40 50 60
  EXPECT_EQ(lock.history.size(), 5u);
  // The history keeps arrival order, 30 20 40 50 60, because the median sorts a copy.
  EXPECT_EQ(lock.history[0], 30);
  EXPECT_EQ(*lock.lock, 40);

  struct Case {
    const char* name;
    std::vector<std::int64_t> lags;
    std::int64_t median;
  };
  const Case cases[] = {
      {"even count averages the middle pair", {10, 21}, 15},
      {"even negative count rounds toward zero", {-10, -21}, -15},
      {"even mixed signs round toward zero", {-3, 0}, -1},
      {"odd count takes the middle", {5, -7, 3}, 3},
      {"unsorted four", {40, 10, 30, 20}, 25},
  };
  // A vector converts to the span overload; the template overload accepts only a FixedFifo.
  for (const auto& c : cases) EXPECT_EQ(lag_median(c.lags), c.median) << c.name;
}

TEST(SyncLock, DetectionsAreTheConfirmedLagsOldestFirst) {
  SyncCandidates c;
  c.push_back(5);
  c.push_back(std::nullopt);
  c.push_back(-3);
  c.push_back(std::nullopt);
  // The queue is now none, -3, none, 9: misses take up slots but are skipped when the lags are
  // collected.
  c.push_back(9);  // drops 5
  const SyncDetections d = collect_sync_detections(c);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], -3);
  EXPECT_EQ(d[1], 9);
}

}  // namespace
}  // namespace omvi::audio::sync
