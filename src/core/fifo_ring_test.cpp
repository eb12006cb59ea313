#include "core/fifo_ring.h"

#include "tests/support/allocation_counter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace omvi::core {
namespace {

// Runs `ops` on a ring and on a deque side by side ('+' pushes the next
// number, '-' pops) and checks that both hold the same values in the same
// order after every step, read by index.
TEST(FifoRingTest, KeepsFifoOrderAcrossWrapsAndGrowth) {
  const struct {
    const char* name;
    std::size_t initial;
    std::string ops;
  } cases[] = {
      {"fills exactly", 4, "++++----"},
      {"wraps around", 4, "+++--+++-+--+-"},
      {"grows while wrapped", 4, "+++--++++++---"},
      {"grows from one slot", 1, "++++++++--+-"},
      {"zero asked means one slot", 0, "+-+-++"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FifoRing<int> ring(c.initial);
    std::deque<int> model;
    int next = 0;
    for (char op : c.ops) {
      if (op == '+') {
        ring.push(next);
        model.push_back(next++);
      } else {
        ASSERT_EQ(ring.pop(), model.front());
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_EQ(ring.empty(), model.empty());
      for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]) << i;
    }
  }
}

// The translation task's use: a ring of whole frames sized for the last 500
// plus the one being added; once built, keeping a copy of every frame and
// dropping the oldest allocates nothing, and clearing keeps the block.
TEST(FifoRingTest, ASteadyWindowOfFramesAllocatesNothing) {
  using Frame = std::array<std::int16_t, 480>;
  constexpr std::size_t kKept = 500;
  FifoRing<Frame> ring(kKept + 1);
  Frame frame{};
  std::size_t first = 0;  // the number of ring[0]
  const auto run = [&](std::size_t from, std::size_t count) {
    for (std::size_t n = from; n < from + count; ++n) {
      frame.fill(static_cast<std::int16_t>(n));
      ring.push(frame);
      if (ring.size() > kKept) {
        (void)ring.pop();
        ++first;
      }
    }
  };

  omvi::testing::start_counting_allocations();
  run(0, 4 * kKept);
  ring.clear();
  first = 4 * kKept;
  run(4 * kKept, kKept + 7);
  const std::size_t allocations = omvi::testing::stop_counting_allocations();

  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(ring.capacity(), kKept + 1);
  ASSERT_EQ(ring.size(), kKept);
  for (std::size_t i = 0; i < ring.size(); ++i) {
    ASSERT_EQ(ring[i][0], static_cast<std::int16_t>(first + i)) << i;
    ASSERT_EQ(ring[i][479], static_cast<std::int16_t>(first + i)) << i;
  }
}

}  // namespace
}  // namespace omvi::core
