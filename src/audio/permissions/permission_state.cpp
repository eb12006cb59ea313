/*
 * Turns the sound server's answer into permission states, and those states into text and JSON;
 * reading the server gives granted, denied or unknown, not not_asked.
 */
#include "audio/permissions/permission_state.h"

namespace omvi::audio::permissions {

const char* permission_state_text(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::not_asked: return "not_asked";
    case PermissionState::unknown: return "unknown";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

core::Json permission_status_json(const PermissionStatus& status) {
  core::Json out = core::Json::object();
  out["microphone"] = permission_state_text(status.microphone);
  out["systemAudio"] = permission_state_text(status.system_audio);
  return out;
}

bool is_microphone_kind(std::string_view kind) { return kind == "microphone"; }

PermissionState state_of_kind(const PermissionStatus& status, std::string_view kind) {
  return is_microphone_kind(kind) ? status.microphone : status.system_audio;
}

PermissionStatus read_permission_states(device::AudioSystem* audio) {
  if (!audio) return {};
  const auto info = audio->server_info();
  // An error other than a refusal leaves this as it is, so a missing answer isn't reported as a
  // denial.
  PermissionState state = PermissionState::unknown;
  if (info)
    state = PermissionState::granted;
  else if (info.error().kind == device::DeviceErrorKind::refused)
    state = PermissionState::denied;
  // One connection decides both permissions, so the two fields are equal here.
  return {state, state};
}

}  // namespace omvi::audio::permissions
