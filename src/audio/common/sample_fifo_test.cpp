/*
 * Checks the queue against a plain vector given the same appends and front removals, comparing
 * size and contents in each round.
 */
#include "audio/common/sample_fifo.h"

#include <gtest/gtest.h>

#include <numeric>

namespace omvi::audio::common {
namespace {

TEST(SampleFifo, KeepsOrderAcrossAppendsDropsAndCompaction) {
  SampleFifo fifo;
  std::vector<float> expected;
  float next = 0.f;
  for (int round = 0; round < 50; ++round) {
    // Blocks grow from 37 to 86 samples while drops stay below 60, so a growing backlog builds up
    // behind a moving head_.
    std::vector<float> block(37 + round);
    std::iota(block.begin(), block.end(), next);
    next += static_cast<float>(block.size());
    fifo.append(block);
    expected.insert(expected.end(), block.begin(), block.end());
    const std::size_t drop = (round * 13) % 60;
    fifo.drop_front(drop);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(std::min(drop, expected.size())));
    ASSERT_EQ(fifo.size(), expected.size());
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), fifo.samples().begin()));
  }
  fifo.drop_front(fifo.size() + 10);
  EXPECT_TRUE(fifo.empty());
}

}  // namespace
}  // namespace omvi::audio::common
