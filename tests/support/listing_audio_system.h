// An AudioSystem whose device and stream lists the test sets, for the code
// that only reads them (session lists, ducking scans). Every other call, and a
// listing after `fail_listings`, fails with `unavailable`.
#pragma once

#include <vector>

#include "audio/device/audio_system.h"

namespace omvi::testing {

class ListingAudioSystem final : public audio::device::AudioSystem {
 public:
  std::vector<audio::device::SinkInfo> sink_list;
  std::vector<audio::device::SourceInfo> source_list;
  std::vector<audio::device::SinkInputInfo> sink_input_list;
  std::vector<audio::device::SourceOutputInfo> source_output_list;
  bool fail_listings = false;

  template <typename T>
  using R = audio::device::DeviceResult<T>;

  R<audio::device::ServerInfo> server_info() override { return fail<audio::device::ServerInfo>(); }
  R<std::vector<audio::device::SinkInfo>> sinks() override { return listing(sink_list); }
  R<std::vector<audio::device::SourceInfo>> sources() override { return listing(source_list); }
  R<std::vector<audio::device::SinkInputInfo>> sink_inputs() override { return listing(sink_input_list); }
  R<std::vector<audio::device::SourceOutputInfo>> source_outputs() override { return listing(source_output_list); }
  R<std::vector<audio::device::CardInfo>> cards() override { return fail<std::vector<audio::device::CardInfo>>(); }
  R<audio::device::SourceInfo> source_by_name(const std::string&) override { return fail<audio::device::SourceInfo>(); }
  R<audio::device::SinkInfo> sink_by_name(const std::string&) override { return fail<audio::device::SinkInfo>(); }
  R<void> set_default_source(const std::string&) override { return fail<void>(); }
  R<void> set_default_sink(const std::string&) override { return fail<void>(); }
  R<void> set_card_profile(const std::string&, const std::string&) override { return fail<void>(); }
  R<float> sink_input_volume(std::uint32_t) override { return fail<float>(); }
  R<void> set_sink_input_volume(std::uint32_t, float) override { return fail<void>(); }
  R<std::unique_ptr<audio::device::Subscription>> subscribe(audio::device::AudioEventHandler) override {
    return fail<std::unique_ptr<audio::device::Subscription>>();
  }
  R<std::unique_ptr<audio::device::RecordStream>> open_record(const audio::device::RecordStreamConfig&,
                                                              audio::device::RecordCallbacks) override {
    return fail<std::unique_ptr<audio::device::RecordStream>>();
  }
  R<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const audio::device::PlaybackStreamConfig&,
                                                                  audio::device::PlaybackCallbacks) override {
    return fail<std::unique_ptr<audio::device::PlaybackStream>>();
  }

 private:
  template <typename T>
  static R<T> fail() {
    return unexpected(audio::device::DeviceError{audio::device::DeviceErrorKind::unavailable, "no server"});
  }
  template <typename T>
  R<std::vector<T>> listing(const std::vector<T>& list) const {
    if (fail_listings) return fail<std::vector<T>>();
    return list;
  }
};

}  // namespace omvi::testing
