#include "audio/capture/block_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "audio/capture/capture_records.h"

namespace omvi::audio::capture {
namespace {

// A stream whose consumer keeps the last `held` blocks (as a channel and a
// consumer do) is served by `held` + 1 blocks, used again in turn; a block is
// never handed out while a consumer holds it, even one dropped on another
// thread.
TEST(BlockPoolTest, AStreamIsServedByTheBlocksOutAtOnceAndNoneStillHeldComesBack) {
  constexpr std::size_t kHeld = 5;
  BlockPool pool(16);
  std::vector<SampleBlock> consumer;
  std::set<const std::vector<float>*> seen;
  for (int i = 0; i < 100; ++i) {
    auto block = pool.take(480);
    ASSERT_EQ(block->size(), 480u);
    for (const SampleBlock& held : consumer) ASSERT_NE(held.get(), block.get()) << "handed out while held, at " << i;
    seen.insert(block.get());
    consumer.push_back(std::move(block));
    if (consumer.size() > kHeld) {
      SampleBlock dropped = std::move(consumer.front());
      consumer.erase(consumer.begin());
      std::thread([d = std::move(dropped)]() mutable { d.reset(); }).join();
    }
  }
  EXPECT_EQ(seen.size(), kHeld + 1);
  EXPECT_EQ(pool.size(), kHeld + 1);
}

TEST(BlockPoolTest, PastItsCapacityBlocksAreMadeForOneUse) {
  BlockPool pool(2);
  std::vector<SampleBlock> out;
  for (int i = 0; i < 4; ++i) out.push_back(pool.take(480));
  EXPECT_EQ(pool.size(), 2u) << "keeps no more than its capacity";
  const std::set<const std::vector<float>*> kept = {out[0].get(), out[1].get()};
  out.clear();
  const auto a = pool.take(480);
  const auto b = pool.take(480);
  const auto c = pool.take(480);
  EXPECT_TRUE(kept.contains(a.get()) && kept.contains(b.get()) && a != b) << "the kept blocks come back";
  EXPECT_FALSE(kept.contains(c.get())) << "both are out: a third is made";
  EXPECT_EQ(pool.size(), 2u);
}

TEST(BlockPoolTest, ABlockTakesTheLengthAskedFor) {
  BlockPool pool(1);
  for (std::size_t length : {480u, 200u, 960u, 0u, 480u}) {
    auto block = pool.take(length);
    EXPECT_EQ(block->size(), length);
  }
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace omvi::audio::capture
