// The records shared by every capture start and its callers: the request, the
// events a caller receives and the control message of a source supervisor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture/capture_error.h"
#include "audio/capture/capture_source.h"
#include "audio/common/stream_format.h"

namespace omvi::audio::capture {

struct CaptureConfig {
  // Preferred microphone (its friendly name); none or empty: the system default.
  std::optional<std::string> mic_device;
  std::size_t chunk_size = 480;
  std::uint32_t sample_rate = common::kStreamSampleRateHz;
  bool echo_cancellation = true;
};

// An immutable, shared block of mono float samples at the capture rate.
using SampleBlock = std::shared_ptr<const std::vector<float>>;

// One chunk of both sources. `mic` and `speaker` are the undelayed signals;
// while echo cancellation runs, `mic_echo_cancelled` holds the microphone with
// the loudspeaker's echo removed, as many samples as `mic`, but lagging `mic`
// by the canceller's fixed latency of 511 samples (21.3 ms at 24 kHz), plus the
// delay the alignment puts on the microphone when the microphone leads.
struct FrameEvent {
  SampleBlock mic;
  SampleBlock speaker;  // same length as mic
  std::optional<SampleBlock> mic_echo_cancelled;
};
struct SourceStartedEvent {
  CaptureSource source = CaptureSource::Mic;
  std::optional<std::string> device;
};
// The source failed; its supervisor restarts it. More events follow.
struct SourceFailedEvent {
  CaptureSource source = CaptureSource::Mic;
  CaptureError error;
};
// Capture has ended for good.
struct CaptureStoppedEvent {
  CaptureError error;
};

using CaptureEvent = std::variant<FrameEvent, SourceStartedEvent, SourceFailedEvent, CaptureStoppedEvent>;

// One chunk of a source at the capture rate, never empty.
struct SourceChunkEvent {
  CaptureSource source = CaptureSource::Mic;
  std::vector<float> samples;
};

// What a source supervisor reports to the processing loop: Started (the run's
// first non-empty chunk follows), Failed (the supervisor is already retrying or
// waiting) and Chunk.
using SourceEvent = std::variant<SourceStartedEvent, SourceFailedEvent, SourceChunkEvent>;

struct SourceControl {
  std::optional<std::string> preferred_device;
  // Restart even when the source runs and the name is unchanged.
  bool force = false;
};

}  // namespace omvi::audio::capture
