// An AudioSystem whose device and stream lists the test sets, for the code
// that only reads them (session lists, ducking scans). Every other call, and a
// listing after `fail_listings`, fails with `unavailable`.
#pragma once

#include <vector>

#include "tests/support/failing_audio_system.h"

namespace omvi::testing {

class ListingAudioSystem final : public FailingAudioSystem {
 public:
  ListingAudioSystem() : FailingAudioSystem(audio::device::DeviceErrorKind::unavailable, "no server") {}

  std::vector<audio::device::SinkInfo> sink_list;
  std::vector<audio::device::SourceInfo> source_list;
  std::vector<audio::device::SinkInputInfo> sink_input_list;
  std::vector<audio::device::SourceOutputInfo> source_output_list;
  bool fail_listings = false;

  R<std::vector<audio::device::SinkInfo>> sinks() override { return listing(sink_list); }
  R<std::vector<audio::device::SourceInfo>> sources() override { return listing(source_list); }
  R<std::vector<audio::device::SinkInputInfo>> sink_inputs() override { return listing(sink_input_list); }
  R<std::vector<audio::device::SourceOutputInfo>> source_outputs() override { return listing(source_output_list); }

 private:
  template <typename T>
  R<std::vector<T>> listing(const std::vector<T>& list) const {
    if (fail_listings) return fail<std::vector<T>>();
    return list;
  }
};

}  // namespace omvi::testing
