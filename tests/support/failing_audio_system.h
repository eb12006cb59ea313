// An AudioSystem whose every call fails with one error: the base of the test
// fakes, which override only the calls they stand in for.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/device/audio_system.h"

namespace omvi::testing {

// Left open for derivation: a fake overrides the calls it supports and inherits a failure for the
// others, so an unexpected call shows up as an error result, not as made-up data.
class FailingAudioSystem : public audio::device::AudioSystem {
 public:
  // Public and inherited, so derived fakes can spell their override signatures with it, as
  // ListingAudioSystem does.
  template <typename T>
  using R = audio::device::DeviceResult<T>;

  // A derived fake can choose the error that its remaining calls report: ListingAudioSystem passes
  // `unavailable` and "no server" in place of these defaults.
  explicit FailingAudioSystem(audio::device::DeviceErrorKind kind = audio::device::DeviceErrorKind::refused,
                              std::string message = "not part of the fake")
      : error_{kind, std::move(message)} {}

  // The result type has to be named in each call, because fail() takes no argument from which it
  // could be deduced.
  R<audio::device::ServerInfo> server_info() override { return fail<audio::device::ServerInfo>(); }
  R<std::vector<audio::device::SinkInfo>> sinks() override { return fail<std::vector<audio::device::SinkInfo>>(); }
  R<std::vector<audio::device::SourceInfo>> sources() override { return fail<std::vector<audio::device::SourceInfo>>(); }
  R<std::vector<audio::device::SinkInputInfo>> sink_inputs() override {
    return fail<std::vector<audio::device::SinkInputInfo>>();
  }
  R<std::vector<audio::device::SourceOutputInfo>> source_outputs() override {
    return fail<std::vector<audio::device::SourceOutputInfo>>();
  }
  R<std::vector<audio::device::CardInfo>> cards() override { return fail<std::vector<audio::device::CardInfo>>(); }
  R<audio::device::SourceInfo> source_by_name(const std::string&) override { return fail<audio::device::SourceInfo>(); }
  R<audio::device::SinkInfo> sink_by_name(const std::string&) override { return fail<audio::device::SinkInfo>(); }
  // A void result carries no value on success but still holds the error on failure, so the same
  // helper serves here.
  R<void> set_default_source(const std::string&) override { return fail<void>(); }
  R<void> set_default_sink(const std::string&) override { return fail<void>(); }
  R<void> set_card_profile(const std::string&, const std::string&) override { return fail<void>(); }
  R<float> sink_input_volume(std::uint32_t) override { return fail<float>(); }
  R<void> set_sink_input_volume(std::uint32_t, float) override { return fail<void>(); }
  // The handler is ignored, so no event ever reaches it from this base.
  R<std::unique_ptr<audio::device::Subscription>> subscribe(audio::device::AudioEventHandler) override {
    return fail<std::unique_ptr<audio::device::Subscription>>();
  }
  // Neither the configuration nor the callbacks are used. The caller gets an error result, not a
  // successful one holding a null stream.
  R<std::unique_ptr<audio::device::RecordStream>> open_record(const audio::device::RecordStreamConfig&,
                                                              audio::device::RecordCallbacks) override {
    return fail<std::unique_ptr<audio::device::RecordStream>>();
  }
  R<std::unique_ptr<audio::device::PlaybackStream>> open_playback(const audio::device::PlaybackStreamConfig&,
                                                                  audio::device::PlaybackCallbacks) override {
    return fail<std::unique_ptr<audio::device::PlaybackStream>>();
  }

 protected:
  // Protected so that a derived fake can also fail on demand in a call it overrides, with the same
  // error as the rest; ListingAudioSystem does this when `fail_listings` is set.
  template <typename T>
  R<T> fail() const {
    return unexpected(error_);
  }

 private:
  // Set only by the constructor and private, so a derived class cannot change the error later.
  audio::device::DeviceError error_;
};

}  // namespace omvi::testing
