// Small helpers around the default microphone: what it is (id, friendly name,
// a guessed kind), a device-name normalisation under which the profiles of one
// Bluetooth headset compare equal, and putting the remembered default back when
// opening a headset's microphone made the server switch to another profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device/audio_system.h"
#include "core/result.h"

namespace omvi::audio::device {

enum class DeviceKind : std::uint8_t { BuiltIn = 0, Usb = 1, Bluetooth = 2, Display = 3, Pci = 4, Virtual = 5, Other = 6 };

const char* device_kind_name(DeviceKind kind);

struct AudioDeviceInfo {
  std::string id;    // the source name
  std::string name;  // its description
  DeviceKind kind = DeviceKind::Other;
  // The card the device belongs to and the card's profile at the time, when it has one.
  std::string card_name;
  std::string card_profile;
};

struct AudioDeviceError {
  std::string message;
};

// The server's default source as a microphone: nothing when there is no
// default or the default is a monitor of an output. Control thread (blocking,
// bounded by the system's time-outs).
Result<std::optional<AudioDeviceInfo>, AudioDeviceError> default_input_device_info(AudioSystem& system);

// Guesses the kind from the device's properties (bus, api, form factor, class,
// profile), falling back to its friendly name.
DeviceKind guess_device_kind(const Properties& props, std::string_view name);

// Lower-cases the name (Unicode) and strips one hands-free suffix
// (" hands-free ag audio", " hands-free", " handsfree", " hands free"),
// trimming white space only when a suffix was stripped.
std::string normalize_device_name(std::string_view name);

// The Bluetooth address inside a server device name such as
// "bluez_source.00_11_22_33_44_55.handsfree_head_unit" or
// "bluez_input.00:11:22:33:44:55.0", upper-case with colons; empty when none.
std::string bluetooth_address(std::string_view device_name);

// True when `current` is another profile of the same Bluetooth headset as
// `remembered` (so the default moved because the headset switched profile).
bool is_other_profile_of_same_headset(const AudioDeviceInfo& remembered, const AudioDeviceInfo& current);

// Reads the default source again and, when the server moved it to another
// profile of the remembered Bluetooth headset (or the headset's card changed
// profile), puts the remembered card profile and default source back.
// Returns true when something was restored. Errors count as nothing to do.
bool restore_default_input(AudioSystem& system, const AudioDeviceInfo& remembered);

}  // namespace omvi::audio::device
