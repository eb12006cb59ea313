// An opened microphone and its input configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/device/audio_device_info.h"
#include "audio/device/audio_system.h"

namespace omvi::audio::capture {

enum class InputSampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "I8", "U16", "F32", "DsdU8", ...
const char* sample_format_name(InputSampleFormat format);

struct MicConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  // The format the stream delivers. The sound server converts whatever the
  // hardware uses, so a source opened here always records F32.
  InputSampleFormat sample_format = InputSampleFormat::F32;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_size;  // carried along, unused
};

// The default microphone as it was when a microphone was opened. When the last
// holder lets go, the remembered default is put back if the server moved the
// default to another profile of the same Bluetooth headset meanwhile.
class MicDefaultMemory {
 public:
  MicDefaultMemory(std::shared_ptr<audio::device::AudioSystem> system,
                   std::optional<audio::device::AudioDeviceInfo> remembered)
      : system_(std::move(system)), remembered_(std::move(remembered)) {}
  ~MicDefaultMemory();
  MicDefaultMemory(const MicDefaultMemory&) = delete;
  MicDefaultMemory& operator=(const MicDefaultMemory&) = delete;

 private:
  std::shared_ptr<audio::device::AudioSystem> system_;
  std::optional<audio::device::AudioDeviceInfo> remembered_;
};

struct MicDevice {
  std::shared_ptr<audio::device::AudioSystem> system;
  audio::device::SourceInfo source;  // id: source.name; display name: source.description
  // The device's own rate and channels. The worker's stream asks the server
  // for the capture format instead (MicWorkerOptions::stream_rate_hz).
  MicConfig config;
  std::shared_ptr<MicDefaultMemory> default_memory;

  // The display name, or "Unknown Microphone" when the device has none.
  std::string display_name() const;
};

}  // namespace omvi::audio::capture
