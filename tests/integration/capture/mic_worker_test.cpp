// The microphone worker's start-up handshake. A device that takes longer than
// the start-up limit to open cannot be made with a real server, so these cases
// use a stand-in AudioSystem whose record stream opens only when the test says.
#include "audio/capture/mic_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/support/eventually.h"

namespace omvi::audio::capture {
namespace {

using namespace std::chrono_literals;
using omvi::testing::eventually;
using audio::device::DeviceError;
using audio::device::DeviceResult;

class GatedAudioSystem final : public audio::device::AudioSystem {
 public:
  struct Stream final : audio::device::RecordStream {
    explicit Stream(GatedAudioSystem& s) : system(s) {}
    ~Stream() override { ++system.closed; }
    std::string device_name() const override { return "gated"; }
    std::uint32_t sample_rate_hz() const override { return 48000; }
    std::uint32_t num_channels() const override { return 1; }
    GatedAudioSystem& system;
  };

  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    cv.notify_all();
  }

  DeviceResult<std::unique_ptr<audio::device::RecordStream>> open_record(const audio::device::RecordStreamConfig&,
                                                                        audio::device::RecordCallbacks cb) override {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return gate_open; });
    callbacks = std::move(cb);
    ++opened;
    return std::unique_ptr<audio::device::RecordStream>(std::make_unique<Stream>(*this));
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool gate_open = false;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  audio::device::RecordCallbacks callbacks;

  // Unused by the worker.
  DeviceResult<audio::device::ServerInfo> server_info() override { return unexpected(DeviceError{}); }
  DeviceResult<std::vector<audio::device::SinkInfo>> sinks() override { return unexpected(DeviceError{}); }
  DeviceResult<std::vector<audio::device::SourceInfo>> sources() override { return unexpected(DeviceError{}); }
  DeviceResult<std::vector<audio::device::SinkInputInfo>> sink_inputs() override { return unexpected(DeviceError{}); }
  DeviceResult<std::vector<audio::device::SourceOutputInfo>> source_outputs() override { return unexpected(DeviceError{}); }
  DeviceResult<std::vector<audio::device::CardInfo>> cards() override { return unexpected(DeviceError{}); }
  DeviceResult<audio::device::SourceInfo> source_by_name(const std::string&) override { return unexpected(DeviceError{}); }
  DeviceResult<audio::device::SinkInfo> sink_by_name(const std::string&) override { return unexpected(DeviceError{}); }
  DeviceResult<void> set_default_source(const std::string&) override { return unexpected(DeviceError{}); }
  DeviceResult<void> set_default_sink(const std::string&) override { return unexpected(DeviceError{}); }
  DeviceResult<void> set_card_profile(const std::string&, const std::string&) override { return unexpected(DeviceError{}); }
  DeviceResult<float> sink_input_volume(std::uint32_t) override { return unexpected(DeviceError{}); }
  DeviceResult<void> set_sink_input_volume(std::uint32_t, float) override { return unexpected(DeviceError{}); }
  DeviceResult<std::unique_ptr<audio::device::Subscription>> subscribe(audio::device::AudioEventHandler) override {
    return unexpected(DeviceError{});
  }
  DeviceResult<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const audio::device::PlaybackStreamConfig&,
                                                                            audio::device::PlaybackCallbacks) override {
    return unexpected(DeviceError{});
  }
};

MicDevice gated_device(const std::shared_ptr<GatedAudioSystem>& system) {
  MicDevice d;
  d.system = system;
  d.source.name = "gated";
  d.source.description = "Gated Mic";
  d.config.channels = 1;
  d.config.sample_rate = 48000;
  return d;
}

TEST(MicWorkerTest, SlowStartTimesOutAndBlocksOtherStartsUntilItReturns) {
  auto system = std::make_shared<GatedAudioSystem>();
  core::ScaledClock clock(50.0);  // the 5 s limit passes in 100 ms
  MicWorkerOptions options;
  options.clock = &clock;

  auto slow = spawn_mic_worker(gated_device(system), options);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "microphone capture initialization failed: timed out while starting the microphone stream");
  EXPECT_TRUE(mic_startup_pending());

  auto second = spawn_mic_worker(gated_device(system), options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "previous microphone startup is still pending");

  // The slow build finally succeeds: its stream is closed at once, and the flag clears.
  system->open_gate();
  EXPECT_TRUE(eventually([&] { return system->closed.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return !mic_startup_pending(); }));

  // Now a start proceeds, and dropping its stream closes it without waiting.
  auto ok = spawn_mic_worker(gated_device(system), options);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(system->opened.load(), 2);
  ok = unexpected(CaptureError(CaptureErrorKind::MicInitFailed, "dropped"));
  EXPECT_TRUE(eventually([&] { return system->closed.load() == 2; }));
}

TEST(MicWorkerTest, TwoStartsAtOnceOneIsPending) {
  auto system = std::make_shared<GatedAudioSystem>();
  auto first = std::async(std::launch::async, [&] { return spawn_mic_worker(gated_device(system)); });
  ASSERT_TRUE(eventually([] { return mic_startup_pending(); }));
  auto second = spawn_mic_worker(gated_device(system));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "previous microphone startup is still pending");
  system->open_gate();
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().text();

  // The stream's samples reach the reader; a stream error ends it once drained.
  auto reader = new_resampling_reader(std::move(*r), 48000, 4);
  ASSERT_TRUE(reader);
  std::vector<float> block{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  system->callbacks.on_data(block);
  system->callbacks.on_error();
  auto deadline = std::chrono::steady_clock::now() + 2s;
  auto a = reader->next(deadline);
  ASSERT_EQ(a.kind, audio::capture::ChunkPoll::Kind::chunk);
  EXPECT_EQ(a.samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  auto b = reader->next(deadline);
  ASSERT_EQ(b.kind, audio::capture::ChunkPoll::Kind::chunk);
  EXPECT_EQ(b.samples, (std::vector<float>{0.5f}));
  EXPECT_EQ(reader->next(deadline).kind, audio::capture::ChunkPoll::Kind::end);
  EXPECT_EQ(system->closed.load(), 0) << "the stream stays open until the MicStream is dropped";
}

}  // namespace
}  // namespace omvi::audio::capture
