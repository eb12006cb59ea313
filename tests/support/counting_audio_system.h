// An AudioSystem that hands every call on to another one and counts the calls
// and how each ended, for tests that check how many round trips a piece of
// code makes against a server (one that does not answer costs a time-out per
// call), and the frames its record streams delivered, for tests that wait
// until a recording has got somewhere. It can also hold its record streams'
// deliveries: the server connection's thread is then stuck in a callback, as
// on a machine too busy to run it, while the server goes on sending. Any
// thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/device/audio_system.h"

namespace omvi::testing {

class CountingAudioSystem final : public audio::device::AudioSystem {
 public:
  template <typename T>
  using R = audio::device::DeviceResult<T>;

  explicit CountingAudioSystem(std::shared_ptr<audio::device::AudioSystem> inner) : inner_(std::move(inner)) {}

  // Calls made so far, and those that failed with `timed_out`.
  int calls() const { return calls_.load(); }
  int timed_out() const { return timed_out_.load(); }
  // Calls begun and not yet returned.
  int in_flight() const { return in_flight_.load(); }
  // Frames delivered to the record streams opened through it so far.
  std::uint64_t delivered_frames() const { return delivered_->load(); }
  // server_info() calls so far.
  int server_info_calls() const { return server_info_calls_.load(); }

  // Holds the next delivery (and with it the connection's thread) until
  // release(), or a minute at most.
  void hold_deliveries() { hold_->set(true); }
  void release_deliveries() { hold_->set(false); }
  // Waits until a delivery is held.
  bool wait_until_delivery_held(std::chrono::milliseconds limit) { return hold_->wait_until_held(limit); }

  R<audio::device::ServerInfo> server_info() override {
    ++server_info_calls_;
    return count([&] { return inner_->server_info(); });
  }
  R<std::vector<audio::device::SinkInfo>> sinks() override { return count([&] { return inner_->sinks(); }); }
  R<std::vector<audio::device::SourceInfo>> sources() override { return count([&] { return inner_->sources(); }); }
  R<std::vector<audio::device::SinkInputInfo>> sink_inputs() override { return count([&] { return inner_->sink_inputs(); }); }
  R<std::vector<audio::device::SourceOutputInfo>> source_outputs() override {
    return count([&] { return inner_->source_outputs(); });
  }
  R<std::vector<audio::device::CardInfo>> cards() override { return count([&] { return inner_->cards(); }); }
  R<audio::device::SourceInfo> source_by_name(const std::string& name) override {
    return count([&] { return inner_->source_by_name(name); });
  }
  R<audio::device::SinkInfo> sink_by_name(const std::string& name) override {
    return count([&] { return inner_->sink_by_name(name); });
  }
  R<void> set_default_source(const std::string& name) override { return count([&] { return inner_->set_default_source(name); }); }
  R<void> set_default_sink(const std::string& name) override { return count([&] { return inner_->set_default_sink(name); }); }
  R<void> set_card_profile(const std::string& card, const std::string& profile) override {
    return count([&] { return inner_->set_card_profile(card, profile); });
  }
  R<float> sink_input_volume(std::uint32_t index) override { return count([&] { return inner_->sink_input_volume(index); }); }
  R<void> set_sink_input_volume(std::uint32_t index, float linear) override {
    return count([&] { return inner_->set_sink_input_volume(index, linear); });
  }
  R<std::unique_ptr<audio::device::Subscription>> subscribe(audio::device::AudioEventHandler handler) override {
    return count([&] { return inner_->subscribe(std::move(handler)); });
  }
  R<std::unique_ptr<audio::device::RecordStream>> open_record(const audio::device::RecordStreamConfig& config,
                                                              audio::device::RecordCallbacks callbacks) override {
    callbacks.on_data = [on_data = std::move(callbacks.on_data), delivered = delivered_, hold = hold_,
                         channels = std::max<std::uint32_t>(config.num_channels, 1)](std::span<const float> x) {
      hold->pass();
      delivered->fetch_add(x.size() / channels, std::memory_order_relaxed);
      if (on_data) on_data(x);
    };
    return count([&] { return inner_->open_record(config, std::move(callbacks)); });
  }
  R<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const audio::device::PlaybackStreamConfig& config,
                                                                  audio::device::PlaybackCallbacks callbacks) override {
    return count([&] { return inner_->open_playback(config, std::move(callbacks)); });
  }

 private:
  template <typename Call>
  std::invoke_result_t<Call> count(Call call) {
    ++in_flight_;
    auto result = call();
    --in_flight_;
    ++calls_;
    if (!result && result.error().kind == audio::device::DeviceErrorKind::timed_out) ++timed_out_;
    return result;
  }

  class Hold {
   public:
    void set(bool on) {
      std::lock_guard lock(mutex_);
      on_ = on;
      changed_.notify_all();
    }
    // Connection thread: waits while held.
    void pass() {
      std::unique_lock lock(mutex_);
      if (!on_) return;
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !on_; });
      --held_;
    }
    bool wait_until_held(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;
    int held_ = 0;
  };

  std::shared_ptr<audio::device::AudioSystem> inner_;
  std::atomic<int> calls_{0};
  std::atomic<int> server_info_calls_{0};
  std::atomic<int> timed_out_{0};
  std::atomic<int> in_flight_{0};
  // Shared with the streams' callbacks, which may run until a stream is closed.
  std::shared_ptr<std::atomic<std::uint64_t>> delivered_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

}  // namespace omvi::testing
