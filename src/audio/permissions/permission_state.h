// The two audio permissions the pages ask about, the microphone and system
// audio, and how they are read on this platform: the sound server decides who
// may record, so both follow the connection to it. Connected: "granted";
// access refused (a server that does not admit this client): "denied"; no
// server or no answer: "unknown".
#pragma once

#include <cstdint>
#include <string_view>

#include "audio/device/audio_system.h"
#include "core/json.h"

namespace omvi::audio::permissions {

enum class PermissionState : std::uint8_t { granted, denied, not_asked, unknown };

// "granted", "denied", "not_asked", "unknown".
const char* permission_state_text(PermissionState state);

struct PermissionStatus {
  PermissionState microphone = PermissionState::unknown;
  PermissionState system_audio = PermissionState::unknown;
  bool operator==(const PermissionStatus&) const = default;
};

// {"microphone": ..., "systemAudio": ...}, in this order.
core::Json permission_status_json(const PermissionStatus& status);

// The kind a request names: exactly "microphone" is the microphone, anything
// else system audio.
bool is_microphone_kind(std::string_view kind);

// The state of the kind a request names.
PermissionState state_of_kind(const PermissionStatus& status, std::string_view kind);

// The states as the server connection gives them. Blocking (bounded by the
// AudioSystem's time-outs); null `audio`: unknown.
PermissionStatus read_permission_states(device::AudioSystem* audio);

}  // namespace omvi::audio::permissions
