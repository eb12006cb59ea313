// Proves that the device-block path allocates nothing: the shared allocation
// counter (which replaces this program's allocation functions) counts around the
// mix calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/playback/output_mixer.h"
#include "tests/support/allocation_counter.h"

namespace omvi::audio::playback {
namespace {

using namespace std::chrono_literals;

TEST(OutputMixerAllocations, TheMixPathAllocatesNothing) {
  core::ManualClock clock;
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto volume = std::make_shared<std::atomic<std::uint8_t>>(30);
  PlaybackShared shared(clock, muted, volume);
  auto ring = std::make_shared<VoiceRing>(48000);
  auto primary = std::make_shared<PassthroughRing>(48000);
  auto alternate = std::make_shared<PassthroughRing>(48000);
  for (std::uint64_t k = 0; k < 40000; ++k) {
    primary->push({k, 0.2f, 0.1f});
    if (k % 5 != 0) alternate->push({k, 0.05f, 0.05f});
  }
  shared.install_passthrough(PassthroughSource(primary, alternate, 480, 44100));
  shared.passthrough_enabled = true;
  OutputMixer mixer(shared, ring, 2, 48000, 4096);
  mixer.set_enabled(true);
  std::vector<float> voice(20000, 0.25f);
  ring->write(voice);
  std::vector<float> block_f32(2 * 1024);
  std::vector<std::int16_t> block_i16(2 * 5000);  // larger than the 16-bit scratch

  std::size_t allocations = 0;
  {
    testing::start_counting_allocations();
    for (int b = 0; b < 20; ++b) {
      mixer.mix(std::span(block_f32), 20ms);
      mixer.mix(std::span(block_i16), 3s);
      clock.advance(125ms);
    }
    muted->store(true);
    mixer.mix(std::span(block_f32), {});
    mixer.mix(std::span(block_i16), {});
    allocations = testing::stop_counting_allocations();
  }
  EXPECT_EQ(allocations, 0u);
  // The whole path ran: voice taken from the ring, passthrough mixed.
  EXPECT_LT(ring->size(), voice.size());
  {
    std::lock_guard pt(shared.passthrough_mutex);
    EXPECT_TRUE(shared.passthrough->played_until().has_value());
  }

  // The busy path: the output thread holds the voice state.
  muted->store(false);
  auto lock = mixer.lock_state();
  std::thread callback([&] {
    testing::start_counting_allocations();
    mixer.mix(std::span(block_f32), {});
    mixer.mix(std::span(block_i16), {});
    allocations = testing::stop_counting_allocations();
  });
  callback.join();
  EXPECT_EQ(allocations, 0u);
}

TEST(OutputMixerAllocations, TheCounterSeesAllocations) {
  testing::start_counting_allocations();
  auto p = std::make_unique<int>(1);
  EXPECT_GE(testing::stop_counting_allocations(), 1u);
}

}  // namespace
}  // namespace omvi::audio::playback
