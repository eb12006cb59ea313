#include "audio/tap/monitor_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace omvi::audio::tap {
namespace {

using namespace std::chrono_literals;
using time_point = MonitorRing::time_point;

time_point at_ms(int ms) { return time_point{} + std::chrono::milliseconds(ms); }

// `frames` stereo frames whose down-mix is `value`.
std::vector<float> stereo(std::size_t frames, float value) {
  std::vector<float> x;
  for (std::size_t i = 0; i < frames; ++i) {
    x.push_back(value - 1.f);
    x.push_back(value + 1.f);
  }
  return x;
}

TEST(MonitorRingTest, EachReadCarriesWhenItsFirstAndLastSamplesWereDelivered) {
  MonitorRing ring(64, 8);
  // Deliveries 1, 2 and 3 (at 1, 2 and 3 ms) hold samples 0-2, 3-6 and 7-11;
  // each sample's value is its delivery.
  EXPECT_EQ(ring.write_stereo(stereo(3, 1.f), at_ms(1)), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(4, 2.f), at_ms(2)), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(5, 3.f), at_ms(3)), 0u);
  EXPECT_EQ(ring.ready(), 12u);
  struct Case {
    std::size_t want;
    int first, last;
    const char* what;
  };
  const Case reads[] = {
      {2, 1, 1, "inside the first delivery"},
      {5, 1, 2, "from the first into the end of the second"},
      {1, 3, 3, "the next begins a delivery"},
      {10, 3, 3, "no more than there is"},
  };
  std::size_t left = 12;
  for (const auto& r : reads) {
    std::vector<float> out(r.want);
    const auto got = ring.read(out);
    ASSERT_EQ(got.samples, std::min(r.want, left)) << r.what;
    left -= got.samples;
    EXPECT_EQ(got.first_delivered, at_ms(r.first)) << r.what;
    EXPECT_EQ(got.last_delivered, at_ms(r.last)) << r.what;
    EXPECT_EQ(out.front(), static_cast<float>(r.first)) << r.what;
    EXPECT_EQ(out[got.samples - 1], static_cast<float>(r.last)) << r.what;
  }
  EXPECT_EQ(ring.ready(), 0u);
  std::vector<float> none(4);
  EXPECT_EQ(ring.read(none).samples, 0u);

  // Skipping into a delivery: the next read still knows when it came.
  ring.write_stereo(stereo(4, 4.f), at_ms(4));
  ring.write_stereo(stereo(4, 5.f), at_ms(5));
  ring.skip(5);
  std::vector<float> out(8);
  const auto got = ring.read(out);
  EXPECT_EQ(got.samples, 3u);
  EXPECT_EQ(got.first_delivered, at_ms(5));
}

TEST(MonitorRingTest, AfterAStallThatFilledItTheTapGoesOnWithTheNewestAudio) {
  // A second of audio at 8 samples: the consumer did not look while 8 + 4
  // arrived. What it held is older than the hole and goes; what comes next is read.
  MonitorRing ring(8, 8);
  EXPECT_EQ(ring.write_stereo(stereo(8, 1.f), at_ms(1)), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(4, 2.f), at_ms(2)), 4u);
  EXPECT_EQ(ring.ready(), 0u);
  EXPECT_EQ(ring.dropped(), 8u);
  EXPECT_EQ(ring.write_stereo(stereo(3, 3.f), at_ms(3)), 0u);
  ASSERT_EQ(ring.ready(), 3u);
  std::vector<float> out(8);
  const auto got = ring.read(out);
  EXPECT_EQ(got.samples, 3u);
  EXPECT_EQ(out[0], 3.f);
  EXPECT_EQ(got.first_delivered, at_ms(3));

  // A delivery that fits only in part: its rest is refused, and the next look
  // drops the part too.
  EXPECT_EQ(ring.write_stereo(stereo(6, 4.f), at_ms(4)), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(6, 5.f), at_ms(5)), 4u);
  EXPECT_EQ(ring.ready(), 0u);
}

TEST(MonitorRingTest, WithoutRoomForItsStampADeliveryIsRefusedWhole) {
  MonitorRing ring(64, 2);
  EXPECT_EQ(ring.write_stereo(stereo(1, 1.f), at_ms(1)), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(1, 2.f), at_ms(2)), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(5, 3.f), at_ms(3)), 5u);
  EXPECT_EQ(ring.ready(), 0u);
  EXPECT_EQ(ring.write_stereo(stereo(2, 4.f), at_ms(4)), 0u);
  EXPECT_EQ(ring.ready(), 2u);
}

TEST(MonitorRingTest, TheDeviceSideAllocatesNothing) {
  MonitorRing ring(48000, 1024);
  const auto block = stereo(480, 0.5f);
  omvi::testing::start_counting_allocations();
  for (int i = 0; i < 200; ++i) ring.write_stereo(block, at_ms(i));  // fills, then refuses
  EXPECT_EQ(omvi::testing::stop_counting_allocations(), 0u);
}

TEST(MonitorRingTest, ADeviceThreadAndATapThreadAgreeOnEverySamplesDelivery) {
  // Delivery k holds k in every sample and is stamped k ms: whatever the two
  // threads interleave (refusals and drops included), a read's samples lie
  // between its two stamps and come in order. Every 1000 deliveries the device
  // waits until the tap found the ring empty, gives it one delivery it will
  // read, and waits again, so that reads happen however the threads are run.
  MonitorRing ring(64, 8);
  constexpr int kDeliveries = 200000;
  std::atomic<bool> done{false};
  std::atomic<int> empty_looks{0};
  std::atomic<bool> tap_gone{false};  // a failed check ends the tap's loop early
  const auto wait_for_empty_look = [&] {
    const int seen = empty_looks.load();
    while (empty_looks.load() == seen && !tap_gone) std::this_thread::yield();
  };
  std::thread device([&] {
    for (int k = 1; k <= kDeliveries; ++k) {
      if (k % 1000 == 0) wait_for_empty_look();
      ring.write_stereo(stereo(1 + k % 13, static_cast<float>(k)), at_ms(k));
      if (k % 1000 == 0) wait_for_empty_look();
    }
    done = true;
  });
  int reads = 0;
  [&] {
    float newest = 0.f;
    std::vector<float> out(9);
    for (;;) {
      const bool finished = done.load();
      ring.ready();
      const auto got = ring.read(out);
      if (got.samples == 0) {
        if (finished) return;
        ++empty_looks;
        continue;
      }
      ++reads;
      ASSERT_EQ(out[0], static_cast<float>(got.first_delivered.time_since_epoch() / 1ms));
      ASSERT_EQ(out[got.samples - 1], static_cast<float>(got.last_delivered.time_since_epoch() / 1ms));
      for (std::size_t i = 0; i < got.samples; ++i) {
        ASSERT_GE(out[i], newest);
        newest = out[i];
      }
    }
  }();
  tap_gone = true;
  device.join();
  EXPECT_GE(reads, kDeliveries / 1000);
}

}  // namespace
}  // namespace omvi::audio::tap
