// An AudioSystem with one output device whose stream callbacks the test calls
// itself, so that the playback engine can be driven block by block on a test
// clock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "audio/device/audio_system.h"
#include "tests/support/failing_audio_system.h"

namespace omvi::testing {

class FakeOutputSystem final : public FailingAudioSystem {
 public:
  using DeviceError = audio::device::DeviceError;
  using DeviceErrorKind = audio::device::DeviceErrorKind;
  struct Stream final : audio::device::PlaybackStream {
    std::string name;
    std::uint32_t rate, channels;
    std::string device_name() const override { return name; }
    std::uint32_t sample_rate_hz() const override { return rate; }
    std::uint32_t num_channels() const override { return channels; }
  };

  // Any thread: the sink the server reports as its default ("" for none).
  void set_sink(std::string name, std::uint32_t rate, std::uint32_t channels) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(name);
    rate_ = rate;
    channels_ = channels;
  }

  // The latest stream's callbacks; the test calls them as the server would.
  audio::device::PlaybackCallbacks callbacks() {
    std::lock_guard lock(mutex_);
    return callbacks_;
  }
  int opened() const { return opened_.load(); }

  R<audio::device::ServerInfo> server_info() override {
    std::lock_guard lock(mutex_);
    audio::device::ServerInfo info;
    info.default_sink_name = sink_;
    return info;
  }
  R<audio::device::SinkInfo> sink_by_name(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (name.empty() || name != sink_) return unexpected(DeviceError{DeviceErrorKind::not_found, "no such sink"});
    audio::device::SinkInfo s;
    s.name = sink_;
    s.sample_rate_hz = rate_;
    s.num_channels = channels_;
    return s;
  }
  R<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const audio::device::PlaybackStreamConfig& config,
                                                                  audio::device::PlaybackCallbacks callbacks) override {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
    ++opened_;
    auto s = std::make_unique<Stream>();
    s->name = config.device;
    s->rate = config.sample_rate_hz;
    s->channels = config.num_channels;
    return std::unique_ptr<audio::device::PlaybackStream>(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::string sink_ = "fake_sink";
  std::uint32_t rate_ = 48000;
  std::uint32_t channels_ = 2;
  audio::device::PlaybackCallbacks callbacks_;
  std::atomic<int> opened_{0};
};

}  // namespace omvi::testing
