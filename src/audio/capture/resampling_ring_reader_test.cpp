#include "audio/capture/resampling_ring_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/thread_state.h"

namespace omvi::audio::capture {
namespace {

struct Source {
  explicit Source(std::uint32_t rate) : shared(std::make_shared<RingShared>(1 << 16)), rate_cell(std::make_shared<std::atomic<std::uint32_t>>(rate)) {}
  RingStream stream(bool follow_rate = false) {
    return RingStream{AsyncRingReader(shared, "test_samples_dropped"), rate_cell->load(),
                      follow_rate ? rate_cell : nullptr, nullptr};
  }
  void push(const std::vector<float>& v) { ASSERT_EQ(shared->ring.write(v), v.size()); }
  void stop() { shared->running = false; }
  std::shared_ptr<RingShared> shared;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_cell;
};

class NullWaker final : public common::WakeTarget {
 public:
  void wake() noexcept override {}
};

// Polls until pending or end; returns chunk sizes, with -1 for the end.
std::vector<long> drain(ResamplingRingReader& reader, std::vector<float>* samples = nullptr) {
  auto waker = std::make_shared<NullWaker>();
  std::vector<long> sizes;
  for (;;) {
    auto item = reader.poll(waker);
    if (item.kind == ChunkPoll::Kind::pending) return sizes;
    if (item.kind == ChunkPoll::Kind::end) {
      sizes.push_back(-1);
      return sizes;
    }
    EXPECT_EQ(item.kind, ChunkPoll::Kind::chunk) << item.error.message;
    if (item.kind != ChunkPoll::Kind::chunk) return sizes;
    sizes.push_back(static_cast<long>(item.samples.size()));
    if (samples) samples->insert(samples->end(), item.samples.begin(), item.samples.end());
  }
}

TEST(ResamplingRingReaderTest, EqualRatesPassSamplesThroughInOrder) {
  Source src(24000);
  auto reader = ResamplingRingReader::create(src.stream(), 24000, 480);
  ASSERT_TRUE(reader);
  std::vector<float> ramp(1000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  src.push(ramp);
  std::vector<float> got;
  EXPECT_EQ(drain(*reader, &got), (std::vector<long>{480, 480}));
  src.stop();
  EXPECT_EQ(drain(*reader, &got), (std::vector<long>{40, -1}));
  EXPECT_EQ(got, ramp);
  EXPECT_EQ(drain(*reader), (std::vector<long>{-1})) << "the end repeats";
}

TEST(ResamplingRingReaderTest, DownsamplingFlushesTheTailWithZeros) {
  Source src(48000);
  auto reader = ResamplingRingReader::create(src.stream(), 24000, 480);
  ASSERT_TRUE(reader);
  src.push(std::vector<float>(4800 + 100, 0.5f));
  auto sizes = drain(*reader);
  // 10 full input chunks give 2399 samples: 4 whole output chunks so far.
  EXPECT_EQ(sizes, (std::vector<long>{480, 480, 480, 480}));
  src.stop();
  // The 100 left are padded to one input chunk: 240 more, so 479 + 240 remain:
  // one whole chunk and a short one.
  EXPECT_EQ(drain(*reader), (std::vector<long>{480, 239, -1}));
}

TEST(ResamplingRingReaderTest, NothingLeftToFlushEndsRightAfterTheQueuedOutput) {
  Source src(48000);
  auto reader = ResamplingRingReader::create(src.stream(), 24000, 480);
  ASSERT_TRUE(reader);
  src.push(std::vector<float>(4800, 0.5f));
  src.stop();
  // Ten whole input chunks give 2399 samples and leave no input to flush.
  EXPECT_EQ(drain(*reader), (std::vector<long>{480, 480, 480, 480, 479, -1}));
}

TEST(ResamplingRingReaderTest, TargetRateZeroFails) {
  Source src(48000);
  EXPECT_FALSE(ResamplingRingReader::create(src.stream(), 0, 480));
}

TEST(ResamplingRingReaderTest, RateChangeDeliversTheOldRateFirstAndKeepsTheSampleCount) {
  Source src(44100);
  auto reader = ResamplingRingReader::create(src.stream(true), 24000, 480);
  ASSERT_TRUE(reader);
  src.push(std::vector<float>(44100, 0.25f));
  std::vector<float> got;
  auto before = drain(*reader, &got);
  // Switch to the target rate: the old rate's output drains (ending short), then pass-through.
  src.rate_cell->store(24000);
  std::vector<float> ramp(2400);
  std::iota(ramp.begin(), ramp.end(), 1.0f);
  src.push(ramp);
  std::vector<float> after;
  auto sizes = drain(*reader, &after);
  ASSERT_FALSE(sizes.empty());
  long total_old = 0;
  for (long s : before) total_old += s;
  std::size_t i = 0;
  for (; i < sizes.size() && sizes[i] == 480; ++i) total_old += 480;
  ASSERT_LT(i, sizes.size());
  total_old += sizes[i];  // the short chunk that ends the old rate
  // One second at 44.1 kHz, padded by the flush to whole 480-sample input chunks, at 24 kHz.
  const long padded_in = (44100 + 479) / 480 * 480;
  EXPECT_NEAR(total_old, padded_in * 24000.0 / 44100.0, 2.0);
  EXPECT_LT(sizes[i], 480);
  // Then pass-through: exactly the new samples.
  std::vector<float> tail(after.end() - static_cast<std::ptrdiff_t>(2400 - 2400 % 480), after.end());
  EXPECT_EQ(std::vector<float>(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(tail.size())), tail);
  EXPECT_EQ(reader->current_rate_hz(), 24000u);

  // And back: a converter again.
  src.rate_cell->store(48000);
  src.push(std::vector<float>(4800, 0.0f));
  drain(*reader);
  EXPECT_EQ(reader->current_rate_hz(), 48000u);
}

TEST(ResamplingRingReaderTest, BlockingNextWakesOnDataAndEnds) {
  Source src(24000);
  auto reader = ResamplingRingReader::create(src.stream(), 24000, 4);
  ASSERT_TRUE(reader);
  // Nothing captured: a wait until a deadline ends at it.
  EXPECT_EQ(reader->next(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)).kind,
            ChunkPoll::Kind::pending);
  // The reader blocks on its own thread; data and the end come once it sleeps.
  std::atomic<pid_t> reader_thread{0};
  std::vector<ChunkPoll> got;
  std::thread consumer([&] {
    reader_thread = omvi::testing::current_thread_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    got.push_back(reader->next(deadline));
    got.push_back(reader->next(deadline));
  });
  ASSERT_TRUE(omvi::testing::eventually(
      [&] { return reader_thread.load() != 0 && omvi::testing::thread_is_asleep(reader_thread.load()); }));
  src.push({1, 2, 3, 4});
  src.shared->waker.wake();
  src.stop();
  src.shared->waker.wake();
  consumer.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, ChunkPoll::Kind::chunk);
  EXPECT_EQ(got[0].samples, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(got[1].kind, ChunkPoll::Kind::end);
}

}  // namespace
}  // namespace omvi::audio::capture
