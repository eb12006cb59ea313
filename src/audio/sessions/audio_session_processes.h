// Which other programs play sound (render) or use a microphone (capture) now,
// one row per program as a user knows it.
//
// Render: sink inputs that are not corked, not of the "event" role (system
// sounds) and state a pid. Capture: source outputs on real sources (not the
// monitor of an output), not corked, with a pid. Each pid is attributed to the
// program it belongs to: up to 8 times, a process whose name equals its
// parent's (a browser's helper processes) or that is one of WebKit's helper
// processes (an embedded web view) is replaced by its parent. Omvi's own
// process tree is Omvi (its web views play the pages' sounds) and never
// listed; a web view whose host is not found is not listed either.
//
// Name: the file name of /proc/PID/exe, else of argv[0], else the kernel's
// comm. Description: the `Name` of the application entry whose `Exec` runs
// that executable (cached per executable path), else the name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "audio/sessions/desktop_entries.h"

namespace omvi::audio::sessions {

enum class DataFlow : std::uint8_t { render = 0, capture = 1 };

inline constexpr int kMaxAttributionSteps = 8;

struct AudioSessionProcess {
  std::string name;
  std::string description;
  std::uint32_t pid = 0;
  bool operator==(const AudioSessionProcess&) const = default;
};

// The process names of WebKit's helpers (case-insensitive).
bool is_web_view_process(const std::string& name);

// The name a row shows for a process. Any thread.
std::string process_name(const device::ProcessInfo& process);

// The pids of the streams of `flow`, each once, in the server's order. A failed
// listing is an error. Blocking, bounded by the AudioSystem's time-outs.
device::DeviceResult<std::vector<int>> audio_session_pids(device::AudioSystem& audio, DataFlow flow);

// The rows for those pids, unique by attributed pid, in the order of their
// first stream. `own_pid` 0: this process. Any thread but an audio one.
std::vector<AudioSessionProcess> attribute_session_processes(const std::vector<int>& pids,
                                                             const device::ProcessTable& processes,
                                                             DescriptionCache& descriptions, int own_pid = 0);

// Both together. Control thread; blocking.
device::DeviceResult<std::vector<AudioSessionProcess>> list_audio_session_processes(
    DataFlow flow, device::AudioSystem& audio, const device::ProcessTable& processes, DescriptionCache& descriptions,
    int own_pid = 0);

}  // namespace omvi::audio::sessions
