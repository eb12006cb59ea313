// System audio: what the computer plays, recorded from a sink's monitor. A
// control thread picks the sink (the default one while another program plays
// there, else the first active sink where another program plays, else the
// default), records its monitor at 24 kHz mono (the server resamples with its
// own filter and mixes down), and every 2 s moves to a new choice once two
// checks in a row agree on it. The record callback only copies into a
// 65,536-sample ring and wakes the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/capture/resampling_ring_reader.h"
#include "audio/capture/ring_reader.h"
#include "audio/capture/source_supervisor.h"
#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"

namespace omvi::audio::capture {

inline constexpr std::size_t kLoopbackRingSamples = 65536;
inline constexpr std::chrono::seconds kLoopbackCheckInterval{2};
inline constexpr std::chrono::seconds kLoopbackStartupLimit{5};

// ---- pure parts

// Omvi's own process tree: its pid and every descendant (WebKit's web
// processes play page sounds and are Omvi's children).
std::set<int> own_process_tree(const audio::device::ProcessTable* processes, int own_pid);

// A sink that can be heard: running and not on an unplugged port.
bool sink_is_active(const audio::device::SinkInfo& sink);

// A sink input on `sink_index`, not corked, whose program states its pid,
// and that pid is not in `own`.
bool sink_has_other_playback(std::uint32_t sink_index, const std::vector<audio::device::SinkInputInfo>& inputs,
                             const std::set<int>& own);

// The sink to record: the default while another program plays there, else the
// first active sink (by index) where another program plays, else the default.
// None when there is no default sink.
std::optional<std::string> choose_loopback_sink(const std::string& default_sink,
                                                const std::vector<audio::device::SinkInfo>& sinks,
                                                const std::vector<audio::device::SinkInputInfo>& inputs,
                                                const std::set<int>& own);

// The switch rule, applied at every check: a move needs the same new choice
// twice in a row; a choice that goes back, changes again or fails clears the
// pending one; a failed open keeps the current stream.
struct EndpointSwitch {
  std::string current;
  std::optional<std::string> pending;
};
// `chosen` is none when the choice failed. `open_new` opens a stream on the
// chosen sink and reports success. Returns true when the stream moved.
bool apply_endpoint_switch(EndpointSwitch& state, const std::optional<std::string>& chosen,
                           const std::function<bool(const std::string&)>& open_new);

// ---- the loopback

struct SpeakerLoopbackOptions {
  // Both must outlive the loopback; a start-up that timed out leaves its
  // thread to end on its own, so pass long-lived ones there.
  core::Clock* clock = nullptr;  // the steady clock when null; paces the checks
  core::LogSink* log = nullptr;
  std::chrono::milliseconds startup_limit = kLoopbackStartupLimit;
  int own_pid = 0;  // this process when 0
  // Called on the loopback thread after each check with the switch state.
  std::function<void(const EndpointSwitch&)> on_check{};
};

// The handle of a running loopback. Dropping it (the stop handle with it)
// stops the thread, which wakes at once, closes its stream and is joined.
struct SpeakerLoopback {
  AsyncRingReader reader;
  // The rate of the samples in the ring (24,000; it stays so across moves).
  std::shared_ptr<const std::atomic<std::uint32_t>> rate;
  std::uint32_t batch_rate_hz = 0;
  std::shared_ptr<void> stop_handle;
};

// Blocks up to the start-up limit. Errors are the texts the thread reports:
// "Failed to get default PulseAudio sink", "Failed to get PulseAudio sink
// monitor", "Failed to initialize PulseAudio loopback client", or "Timed out
// initializing PulseAudio loopback stream". Control or start-up thread.
Result<SpeakerLoopback, std::string> spawn_speaker_loopback(std::shared_ptr<audio::device::AudioSystem> system,
                                                            std::shared_ptr<const audio::device::ProcessTable> processes,
                                                            SpeakerLoopbackOptions options = {});

// The system-audio factory: SpeakerInitFailed(text) when the loopback does not
// start, SpeakerStreamSetupFailed when the reader cannot be built; no device
// name. The preferred device is ignored. Start-up thread.
SourceStartResult start_speaker_source(const std::shared_ptr<audio::device::AudioSystem>& system,
                                       const std::shared_ptr<const audio::device::ProcessTable>& processes,
                                       std::uint32_t target_rate_hz, std::size_t chunk_size,
                                       const SpeakerLoopbackOptions& options = {});

SourceFactory make_speaker_source_factory(std::shared_ptr<audio::device::AudioSystem> system,
                                          std::shared_ptr<const audio::device::ProcessTable> processes,
                                          std::uint32_t target_rate_hz, std::size_t chunk_size,
                                          SpeakerLoopbackOptions options = {});

}  // namespace omvi::audio::capture
