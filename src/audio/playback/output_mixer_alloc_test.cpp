// Proves that the device-block path allocates nothing: this program replaces the
// global allocation functions with counting ones and counts around the mix calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "audio/playback/output_mixer.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace omvi::audio::playback {
namespace {

using namespace std::chrono_literals;

struct Counting {
  Counting() {
    g_allocations = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  std::size_t count() const { return g_allocations.load(); }
};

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
    Counting counting;
    for (int b = 0; b < 20; ++b) {
      mixer.mix(std::span(block_f32), 20ms);
      mixer.mix(std::span(block_i16), 3s);
      clock.advance(125ms);
    }
    muted->store(true);
    mixer.mix(std::span(block_f32), {});
    mixer.mix(std::span(block_i16), {});
    allocations = counting.count();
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
    Counting counting;
    mixer.mix(std::span(block_f32), {});
    mixer.mix(std::span(block_i16), {});
    allocations = counting.count();
  });
  callback.join();
  EXPECT_EQ(allocations, 0u);
}

TEST(OutputMixerAllocations, TheCounterSeesAllocations) {
  Counting counting;
  auto p = std::make_unique<int>(1);
  EXPECT_GE(counting.count(), 1u);
}

}  // namespace
}  // namespace omvi::audio::playback
