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

// Holds a microphone start at the moment its stream opens, so the tests can see what other callers
// get while it is pending. `spawn_mic_worker` reaches `open_record`, which blocks until
// `open_gate`, then saves the requested format and the callbacks. The tests read those, count
// opened and closed streams, and call the callbacks themselves to play the server's part.
// `mic_startup_pending` takes no system, so the pending state is shared beyond any one of them: a
// test has to let its start finish, or the next one is refused.
class GatedAudioSystem final : public audio::device::AudioSystem {
 public:
  struct Stream final : audio::device::RecordStream {
    explicit Stream(GatedAudioSystem& s) : system(s) {}
    ~Stream() override { ++system.closed; }
    std::string device_name() const override { return "gated"; }
    std::uint32_t sample_rate_hz() const override { return 48000; }
    std::uint32_t num_channels() const override { return 1; }
    // Not owned: the destructor writes through this reference, so the system must outlive each
    // stream it opened.
    GatedAudioSystem& system;
  };

  void open_gate() {
    {
      // Set under the mutex so that a waiter cannot test the flag, find it false and then sleep
      // through the notification. Nothing closes the gate again, so later opens pass straight
      // through.
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    cv.notify_all();
  }

  DeviceResult<std::unique_ptr<audio::device::RecordStream>> open_record(const audio::device::RecordStreamConfig& config,
                                                                        audio::device::RecordCallbacks cb) override {
    std::unique_lock lock(mutex);
    // The predicate also covers a gate opened before this call, as in the format test. There is no
    // limit here, so a start that times out leaves this call waiting until `open_gate`.
    cv.wait(lock, [&] { return gate_open; });
    asked = config;
    callbacks = std::move(cb);
    // Counted before the stream exists, so `closed` can never run ahead of `opened`.
    ++opened;
    return std::unique_ptr<audio::device::RecordStream>(std::make_unique<Stream>(*this));
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool gate_open = false;
  // Atomic because the tests poll these counters without taking the mutex, and `~Stream` counts
  // without it too.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  // One slot, overwritten by each open. Tests use it only after a start has succeeded, when it
  // holds that stream's callbacks.
  audio::device::RecordCallbacks callbacks;
  audio::device::RecordStreamConfig asked;  // of the last stream opened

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
  // The time-out frees the caller but does not end the pending start: its build still sits in
  // `open_record`.
  EXPECT_TRUE(mic_startup_pending());

  auto second = spawn_mic_worker(gated_device(system), options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "previous microphone startup is still pending");

  // The slow build finally succeeds: its stream is closed at once, and the flag clears.
  system->open_gate();
  EXPECT_TRUE(eventually([&] { return system->closed.load() == 1; }));
  // This wait has to come before the next start, which would otherwise be refused as the second
  // one was.
  EXPECT_TRUE(eventually([&] { return !mic_startup_pending(); }));

  // Now a start proceeds, and dropping its stream closes it without waiting.
  auto ok = spawn_mic_worker(gated_device(system), options);
  ASSERT_TRUE(ok) << ok.error().text();
  // The slow build and this start make 2; the refused start never reached `open_record`, or this
  // would be 3.
  EXPECT_EQ(system->opened.load(), 2);
  // Assigning an error destroys the MicStream held in `ok`. The close may come a little later,
  // hence the polling for `closed` to go from 1 to 2.
  ok = unexpected(CaptureError(CaptureErrorKind::MicInitFailed, "dropped"));
  EXPECT_TRUE(eventually([&] { return system->closed.load() == 2; }));
}

TEST(MicWorkerTest, TwoStartsAtOnceOneIsPending) {
  auto system = std::make_shared<GatedAudioSystem>();
  // Needs its own thread, since the call does not return while the gate is shut.
  auto first = std::async(std::launch::async, [&] { return spawn_mic_worker(gated_device(system)); });
  // Without this wait the second start could get in first and block this thread, which is the one
  // that opens the gate.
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
  // The reader's output rate equals the stream's 48 kHz, so values come through unchanged. Five
  // samples in chunks of 4 give one full chunk, then the remaining 0.5 as a short one once the
  // error ends the stream.
  system->callbacks.on_data(block);
  system->callbacks.on_error();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto a = reader->next(deadline);
  ASSERT_EQ(a.kind, audio::capture::ChunkPoll::Kind::chunk);
  EXPECT_EQ(a.samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  auto b = reader->next(deadline);
  ASSERT_EQ(b.kind, audio::capture::ChunkPoll::Kind::chunk);
  EXPECT_EQ(b.samples, (std::vector<float>{0.5f}));
  EXPECT_EQ(reader->next(deadline).kind, audio::capture::ChunkPoll::Kind::end);
  EXPECT_EQ(system->closed.load(), 0) << "the stream stays open until the MicStream is dropped";
}

// The stream asks the server for the capture format (or, when told, the
// device's own), and the MicStream carries the rate the server actually
// records at: this stand-in always gives 48 kHz, which the reader converts.
TEST(MicWorkerTest, TheStreamAsksForTheCaptureFormatAndKeepsTheRateItGets) {
  struct Row {
    const char* what;
    std::optional<std::uint32_t> stream_rate_hz;
    std::uint32_t asked_rate;
    std::uint32_t asked_channels;
  };
  const Row rows[] = {
      {"default: 24 kHz mono", 24000u, 24000, 1},
      {"none: the device's own", std::nullopt, 48000, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto system = std::make_shared<GatedAudioSystem>();
    system->open_gate();
    MicDevice device = gated_device(system);
    // Two channels, unlike the mono default, so the rows differ in channels as well as in rate.
    device.config.channels = 2;
    MicWorkerOptions options;
    options.stream_rate_hz = row.stream_rate_hz;
    auto stream = spawn_mic_worker(device, options);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(system->asked.sample_rate_hz, row.asked_rate);
    EXPECT_EQ(system->asked.num_channels, row.asked_channels);
    EXPECT_EQ(stream->config.sample_rate, 48000u) << "the rate the server gave";
    // The channel count follows the request, not the stream: in the second row it is 2 although
    // `Stream::num_channels` reports 1.
    EXPECT_EQ(stream->config.channels, row.asked_channels);
    EXPECT_EQ(device.config.sample_rate, 48000u) << "the device's own format is left as it is";
  }
}

}  // namespace
}  // namespace omvi::audio::capture
