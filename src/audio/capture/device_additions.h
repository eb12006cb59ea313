// Arrivals of devices on the sound server as a channel that a parked source
// supervisor waits on: a new source for the microphone, a new sink for system
// audio.
#pragma once

#include <memory>

#include "audio/capture/source_supervisor.h"
#include "audio/device/audio_system.h"
#include "core/channel.h"

namespace omvi::audio::capture {

struct DeviceAdditionWatch {
  // Dropping it ends the watch (and closes the channel's sending side).
  std::unique_ptr<audio::device::Subscription> subscription;
  // Holds at most one arrival: one is news enough.
  core::Receiver<DeviceAdded> added;
};

// Control thread.
audio::device::DeviceResult<DeviceAdditionWatch> watch_device_additions(audio::device::AudioSystem& system,
                                                                        audio::device::AudioFacility facility);

}  // namespace omvi::audio::capture
