/*
 * Checks exact counts, wrap-around and the empty cases on one thread, then runs a real producer
 * and consumer together to show that no item is lost, repeated or reordered.
 */
#include "audio/common/spsc_ring.h"

#include <gtest/gtest.h>

#include <thread>

namespace omvi::audio::common {
namespace {

TEST(SpscRing, WritesWhatFitsAndReadsInOrder) {
  SpscRing<int> ring(4);
  const int in[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.write(in), 4u);
  int out[3];
  EXPECT_EQ(ring.read(out), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  // Value 4 still waits in slot 3, so 5 and 6 go to positions 4 and 5, which are slots 0 and 1.
  EXPECT_EQ(ring.write(std::span(in).subspan(4)), 2u);  // wraps
  ASSERT_NE(ring.peek(), nullptr);
  EXPECT_EQ(*ring.peek(), 4);
  EXPECT_EQ(ring.drop(1), 1u);  // the oldest goes, across the wrap
  EXPECT_EQ(*ring.peek(), 5);
  EXPECT_EQ(ring.drop(9), 2u);  // no more than there is
  EXPECT_EQ(ring.write(std::span(in).first(1)), 1u);
  ring.discard_all();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.peek(), nullptr);
  int x;
  EXPECT_FALSE(ring.pop(x));
}

TEST(SpscRing, OneProducerAndOneConsumerThreadSeeEverySampleOnce) {
  SpscRing<std::uint32_t> ring(64);
  constexpr std::uint32_t kCount = 200000;
  std::thread producer([&] {
    std::uint32_t next = 0;
    while (next < kCount) {
      std::uint32_t block[7];
      const std::uint32_t n = std::min<std::uint32_t>(7, kCount - next);
      for (std::uint32_t i = 0; i < n; ++i) block[i] = next + i;
      // Advances by the number accepted, so items refused by a full ring are offered again.
      next += static_cast<std::uint32_t>(ring.write(std::span(block, n)));
    }
  });
  std::uint32_t expected = 0;
  bool in_order = true;
  while (expected < kCount) {
    std::uint32_t v;
    // A mismatch is only recorded: the loop must keep draining or the producer would never finish
    // and join.
    if (ring.pop(v)) in_order &= v == expected++;
  }
  producer.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace omvi::audio::common
