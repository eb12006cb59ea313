// The capture trial behind "request_permission": open and read the capture of
// one kind for real, then let it go. The microphone kind opens the default
// microphone and reads it; any other kind starts a playback output (so that
// the system-audio capture has something to follow; a failure is no reason to
// stop), waits 250 ms and starts the system-output loopback. Both then read
// for half a second and stop everything they started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"

namespace omvi::audio::permissions {

inline constexpr auto kProbeDrain = std::chrono::milliseconds(500);
inline constexpr auto kProbeDrainWait = std::chrono::milliseconds(200);
inline constexpr auto kProbePlaybackLead = std::chrono::milliseconds(250);

using ProbeOutcome = Result<std::monostate, std::string>;
// Runs a trial of `kind` to its end on the calling (trial) thread.
using PermissionProbe = std::function<ProbeOutcome(const std::string& kind)>;

struct ProbeDevices {
  std::shared_ptr<device::AudioSystem> audio;
  std::shared_ptr<const device::ProcessTable> processes;
  core::Clock* clock = nullptr;  // the steady clock when null
  core::LogSink* log = nullptr;
};

// Trial thread; blocking. Failures: the CaptureError text of the microphone,
// or "system audio capture initialization failed: " and the loopback's text.
ProbeOutcome audio_permission_probe(const std::string& kind, const ProbeDevices& devices);

}  // namespace omvi::audio::permissions
