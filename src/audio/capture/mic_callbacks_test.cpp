/*
 * Feeds blocks straight into the microphone callbacks, without a sound server, and checks what
 * lands in the ring, what is counted as dropped and when the reader is woken. `Fixture` shares one
 * ring between the callback state and the test, which reads the ring back after a block. The last
 * test runs the callbacks on a second thread against real readers, with wakers that record the
 * thread they are destroyed on.
 */
#include "audio/capture/mic_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture/resampling_ring_reader.h"

namespace omvi::audio::capture {
namespace {

class CountingWaker final : public audio::common::WakeTarget {
 public:
  void wake() noexcept override { ++wakes; }
  std::atomic<int> wakes{0};
};

struct Fixture {
  explicit Fixture(std::size_t channels, std::size_t ring = kMicRingSamples)
      : shared(std::make_shared<audio::capture::RingShared>(ring)), state(shared, channels),
        waker(std::make_shared<CountingWaker>()) {}
  // Makes the reader look like it waits.
  void reader_waits() {
    // The producer wakes on new data just when this flag is set, and the call goes to the
    // registered waker, so a waiting reader needs both steps.
    shared->reader_waiting = true;
    shared->waker.register_waker(waker);
  }
  std::vector<float> drain() {
    // Sized to what the ring holds now, so the read takes everything and leaves the ring empty for
    // the next block.
    std::vector<float> out(shared->ring.available());
    shared->ring.read(out);
    return out;
  }
  std::shared_ptr<audio::capture::RingShared> shared;
  MicCallbackState state;
  std::shared_ptr<CountingWaker> waker;
};

TEST(MicCallbacksTest, FramesAndPartialFrames) {
  Fixture f(2);
  // 961 samples of 2 channels are 961 / 2 = 480 whole frames; the odd last sample is ignored.
  std::vector<std::int16_t> block(961, 100);
  on_mic_data_i16(f.state, std::span<const std::int16_t>(block));
  EXPECT_EQ(f.drain().size(), 480u);
  // One sample is less than a 2-channel frame, so the callback returns before it touches the ring.
  std::vector<std::int16_t> tiny{5};
  on_mic_data_i16(f.state, std::span<const std::int16_t>(tiny));
  EXPECT_EQ(f.shared->ring.available(), 0u);
}

TEST(MicCallbacksTest, ScalingAndMixdown) {
  {
    Fixture f(1);
    // Signed 16-bit samples are divided by 32768: the minimum gives exactly -1, the maximum 32767
    // / 32768, just below 1.
    std::vector<std::int16_t> x{-32768, 32767};
    on_mic_data_i16(f.state, std::span<const std::int16_t>(x));
    EXPECT_EQ(f.drain(), (std::vector<float>{-1.0f, 0.999969482421875f}));
  }
  {
    Fixture f(1);
    // The divisor is 128 here, so 127 becomes 127 / 128 = 0.9921875.
    std::vector<std::int8_t> x{-128, 127};
    on_mic_data_i8(f.state, std::span<const std::int8_t>(x));
    EXPECT_EQ(f.drain(), (std::vector<float>{-1.0f, 0.9921875f}));
  }
  {
    Fixture f(1);
    std::vector<std::int32_t> x{INT32_MIN};
    on_mic_data_i32(f.state, std::span<const std::int32_t>(x));
    EXPECT_EQ(f.drain(), (std::vector<float>{-1.0f}));
  }
  {
    Fixture f(2);
    // Float samples are not scaled, just averaged over the channels: (0.5 - 0.25) / 2 = 0.125.
    std::vector<float> x{0.5f, -0.25f};
    on_mic_data_f32(f.state, std::span<const float>(x));
    EXPECT_EQ(f.drain(), (std::vector<float>{0.125f}));
  }
  {
    Fixture f(3);
    std::vector<float> x{0.3f, 0.6f, 0.9f};
    on_mic_data_f32(f.state, std::span<const float>(x));
    // Adds in channel order and then divides, as the callback does, so the exact float comparison
    // holds despite rounding.
    EXPECT_EQ(f.drain(), (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f}));
  }
}

TEST(MicCallbacksTest, FullRingDropsAndWakesOnlyAWaitingReader) {
  Fixture f(1, 1024);
  // Leaves 1024 - 924 = 100 free samples for the next block.
  std::vector<float> fill(924, 0.1f);
  on_mic_data_f32(f.state, std::span<const float>(fill));
  EXPECT_EQ(f.waker->wakes, 0) << "a reader that does not wait is not woken";
  f.reader_waits();
  std::vector<float> block(300, 0.2f);
  on_mic_data_f32(f.state, std::span<const float>(block));
  EXPECT_EQ(f.shared->ring.available(), 1024u);
  // Of the 300 frames, 100 fit and 200 are counted as dropped; the older samples in the ring are
  // kept.
  EXPECT_EQ(f.shared->dropped.load(), 200u);
  EXPECT_EQ(f.waker->wakes, 1);
  // The producer clears the flag itself before waking, so further blocks do not wake again until
  // the reader waits anew.
  EXPECT_FALSE(f.shared->reader_waiting.load());

  // Full ring: every frame is lost and nobody is woken.
  f.reader_waits();
  on_mic_data_f32(f.state, std::span<const float>(block));
  // All 300 frames are added to the earlier 200. Nothing was pushed, so the callback never looks
  // at the waiting flag.
  EXPECT_EQ(f.shared->dropped.load(), 500u);
  EXPECT_EQ(f.waker->wakes, 1);
}

TEST(MicCallbacksTest, LargeBlockGoesInBatches) {
  Fixture f(1);
  // Longer than the 8192-frame scratch buffer: it goes through as 8192 and then 808 frames. The
  // rising values would expose a gap, a repeat or a swapped batch.
  std::vector<float> block(9000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  on_mic_data_f32(f.state, std::span<const float>(block));
  EXPECT_EQ(f.drain(), block);
}

TEST(MicCallbacksTest, StreamErrorStopsAndWakes) {
  Fixture f(1);
  f.reader_waits();
  on_mic_stream_error(*f.shared);
  EXPECT_FALSE(f.shared->running.load());
  EXPECT_EQ(f.waker->wakes, 1);
}

// Records the thread its destructor ran on: freeing a waker is a free (and a
// destructor) that must never happen on the audio thread.
struct DestructorThreads {
  // Wakers could be destroyed on the test's thread or the callback's, so the list is locked.
  std::mutex mutex;
  std::vector<std::thread::id> ids;
  void record() {
    std::lock_guard lock(mutex);
    ids.push_back(std::this_thread::get_id());
  }
};
class RecordingWaker final : public audio::common::WakeTarget {
 public:
  explicit RecordingWaker(DestructorThreads& d) : destructors_(d) {}
  ~RecordingWaker() override { destructors_.record(); }
  void wake() noexcept override {}

 private:
  DestructorThreads& destructors_;
};

audio::capture::ResamplingRingReader reader_on(const std::shared_ptr<audio::capture::RingShared>& shared) {
  auto made = audio::capture::ResamplingRingReader::create(
      audio::capture::RingStream{audio::capture::AsyncRingReader(shared, "test_dropped"), 48000, nullptr, nullptr}, 48000, 480);
  EXPECT_TRUE(made);
  return std::move(*made);
}

TEST(MicCallbacksTest, DroppedReaderNeverFreesItsWakerOnTheAudioThread) {
  const std::vector<float> block(480, 0.25f);
  {
    // The reader waits, then goes away together with its waker; the
    // microphone delivers afterwards and finds the reader's registration.
    DestructorThreads destructors;
    // Declared after `destructors` and so destroyed before it: a waker still held by the ring
    // would record into a live object.
    Fixture f(1);
    {
      auto reader = reader_on(f.shared);
      auto waker = std::make_shared<RecordingWaker>(destructors);
      // Pending means the ring was empty and the reader now waits with this waker.
      ASSERT_EQ(reader.poll(waker).kind, audio::capture::ChunkPoll::Kind::pending);
    }
    std::thread::id audio;
    std::thread callback([&] {
      audio = std::this_thread::get_id();
      // Set by hand so that the next block takes the wake path even though the reader is gone.
      f.shared->reader_waiting = true;
      on_mic_data_f32(f.state, std::span<const float>(block));
      on_mic_stream_error(*f.shared);
    });
    callback.join();
    // `f` still holds the ring here, so the one recorded destruction cannot come from tearing the
    // ring down.
    ASSERT_EQ(destructors.ids.size(), 1u);
    EXPECT_NE(destructors.ids[0], audio);
  }
  {
    // The same while the microphone keeps delivering, many times over.
    DestructorThreads destructors;
    Fixture f(1);
    std::atomic<bool> stop{false};
    std::thread::id audio;
    std::thread callback([&] {
      audio = std::this_thread::get_id();
      while (!stop.load()) {
        on_mic_data_f32(f.state, std::span<const float>(block));
        std::this_thread::yield();
      }
    });
    constexpr int kReaders = 100;
    for (int i = 0; i < kReaders; ++i) {
      auto reader = reader_on(f.shared);
      auto waker = std::make_shared<RecordingWaker>(destructors);
      // The producer keeps filling the ring, so a poll may hand out a chunk instead of waiting.
      // Polling goes on until the reader waits, with a limit so that a fast producer cannot hold
      // the test here.
      for (int polls = 0; polls < 1000; ++polls) {
        if (reader.poll(waker).kind == audio::capture::ChunkPoll::Kind::pending) break;
      }
    }
    stop = true;
    callback.join();
    std::lock_guard lock(destructors.mutex);
    // One destruction per reader: no waker is left behind in the ring, and none was freed by the
    // callback thread.
    EXPECT_EQ(destructors.ids.size(), static_cast<std::size_t>(kReaders));
    for (auto id : destructors.ids) EXPECT_NE(id, audio);
  }
}

}  // namespace
}  // namespace omvi::audio::capture
