// A private PulseAudio server with two stereo null sinks for the ducking
// tests, and reading another program's stream by its pid.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "audio/device/audio_system.h"
#include "tests/integration/capture/pulse_test_support.h"

namespace omvi::testing {

inline constexpr const char* kDuckingDevices =
    "load-module module-null-sink sink_name=duck_a rate=48000 channels=2\n"
    "load-module module-null-sink sink_name=duck_b rate=48000 channels=2\n"
    "set-default-sink duck_a\n";

// The stream of the program with that pid, or none.
inline std::optional<audio::device::SinkInputInfo> stream_of(audio::device::AudioSystem& audio, int pid) {
  auto inputs = audio.sink_inputs();
  if (!inputs) return std::nullopt;
  for (auto& in : *inputs)
    if (in.process_id() == pid) return in;
  return std::nullopt;
}

inline float volume_of(audio::device::AudioSystem& audio, int pid) {
  auto in = stream_of(audio, pid);
  return in ? in->volume_linear : -1.0f;
}

inline bool near(float a, float b) { return a > b - 0.005f && a < b + 0.005f; }

// The inode of a file (0 when absent): an atomic rewrite gives a new one.
inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace omvi::testing
