// PulseAudio realisation of audio::device::AudioSystem: one threaded main loop and
// one context per AudioSystem, every wait bounded, reconnection on demand after
// the server went away.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/device/audio_system.h"
#include "core/log.h"

namespace omvi::platform::pulse {

struct PulseOptions {
  std::string application_name = "Omvi";
  // Server address; empty uses PULSE_SERVER or the user's default server.
  std::string server;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds operation_timeout{3000};
  // When set, connect_pulse_audio fails unless the first connection comes up;
  // otherwise it returns a system that connects on its first use.
  bool require_connection = true;
};

// Control thread. Connects to the server (bounded by connect_timeout). A
// connection is up once the server has confirmed the event subscription: every
// change after this returns reaches the handlers subscribed by then.
audio::device::DeviceResult<std::shared_ptr<audio::device::AudioSystem>> connect_pulse_audio(
    const PulseOptions& options = {}, core::LogSink& log = core::null_log_sink());

}  // namespace omvi::platform::pulse
