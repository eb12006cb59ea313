// Other programs' playback streams as the ducking sees them: every sink input
// on any sink, corked ones too, whose volume Omvi may write and that does not
// belong to Omvi's own process tree (WebKit's processes play the pages' sounds
// and are Omvi's children).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"

namespace omvi::audio::ducking {

struct OtherAudioSession {
  // Names one stream of one running program: the sink input's index. The
  // server never gives the same index to two streams while it runs.
  std::string instance_id;
  // Names the stream a program has on a sink, the same after that program or
  // Omvi restarts: "<sink name>|<program>|<media role>".
  std::string session_id;
  std::uint32_t index = device::kInvalidIndex;
  float volume = 1.0f;  // the loudest channel's gain
};

// "<sink name>|<program>|<media role>", where the program is application.id,
// else application.process.binary, else application.name. Empty when the
// stream names no program (such a stream cannot be found again after a
// restart, so it is not ducked). Any thread.
std::string session_identifier(const std::string& sink_name, const device::Properties& props);

// Control or ducking thread; blocking, bounded by the AudioSystem's time-outs.
// A failed listing is an error (not an empty list). `own_pid` 0: this process.
device::DeviceResult<std::vector<OtherAudioSession>> list_other_audio_sessions(device::AudioSystem& audio,
                                                                               const device::ProcessTable* processes,
                                                                               int own_pid = 0);

}  // namespace omvi::audio::ducking
