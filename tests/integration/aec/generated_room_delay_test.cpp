// The delay estimator on the generated echo scenes: every standard room, on the
// tuning seeds and the measuring seed, behind a device delay of 100 ms. Each
// room's response starts with the direct sound and has reflections after it
// (the measuring seed's office: one at 85 % of the direct sound, 55 samples
// late). A rule that took every peak more than 24 samples away for a rival
// refused such rooms: here the measuring seed's live room never locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "audio/aec/synthetic_scene.h"
#include "audio/sync/sync_estimator.h"

namespace omvi::audio {
namespace {

constexpr std::uint32_t kRate = 24'000;
constexpr std::size_t kChunk = 480;
constexpr std::size_t kDeviceDelay = 2'400;

TEST(GeneratedRoomDelay, EveryRoomLocksOnItsDirectPathWithinFiveSeconds) {
  std::vector<std::uint32_t> seeds(std::begin(aec::kTuningSeeds), std::end(aec::kTuningSeeds));
  seeds.push_back(aec::kMeasuringSeed);
  for (const aec::Room& room : aec::standard_rooms()) {
    for (const std::uint32_t seed : seeds) {
      SCOPED_TRACE(room.name + ", seed " + std::to_string(seed));
      const auto scene = aec::make_scene(aec::SceneKind::echo_only, room, 6.0, seed);
      std::vector<float> mic(scene.mic.size(), 0.0f);
      std::copy(scene.mic.begin(), scene.mic.end() - kDeviceDelay, mic.begin() + kDeviceDelay);
      const auto direct = static_cast<std::int64_t>(kDeviceDelay + room.delay_samples);

      sync::SyncEstimator estimator(kRate);
      std::vector<sync::Alignment> changes;
      std::optional<std::size_t> locked_at;
      for (std::size_t at = 0; at + kChunk <= mic.size(); at += kChunk) {
        const auto f = estimator.feed(std::span(mic).subspan(at, kChunk), std::span(scene.ref).subspan(at, kChunk));
        if (f.alignment_changed) changes.push_back(estimator.alignment());
        if (!locked_at && estimator.lock()) locked_at = at + kChunk;
      }
      ASSERT_TRUE(locked_at);
      EXPECT_LE(*locked_at, 5u * kRate);
      EXPECT_EQ(estimator.lock(), direct);
      EXPECT_EQ(changes, std::vector<sync::Alignment>{sync::Alignment::from_lag(direct)});
    }
  }
}

}  // namespace
}  // namespace omvi::audio
