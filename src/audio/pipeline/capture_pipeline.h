// The task of a full capture: the microphone supervisor, the system-audio
// supervisor and the processing loop (processing_loop.h), run together as
// three coroutines on one task, joined on their common end.
//
// The supervisors start, watch and restart their sources (capture's
// source_supervisor.h) and report on one internal channel of 32 messages; the
// loop pairs, aligns, cancels echo and sends the consumer's events. Back-
// pressure runs from the consumer to the sources: a slow consumer fills the
// event channel, the loop then waits, the internal channel fills and the
// supervisors wait; the sources' rings absorb or drop samples meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/capture_records.h"
#include "audio/capture/source_supervisor.h"
#include "audio/pipeline/processing_loop.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"

namespace omvi::audio::pipeline {

// What the pipeline's three parts are built from.
struct PipelineParts {
  capture::SourceFactory mic_source;
  capture::SourceFactory speaker_source;
  core::Clock* clock = nullptr;  // the steady clock when null
  core::LogSink* log = nullptr;
  CancellerFactory canceller;
  EstimatorFactory estimator;
  // Arrivals of microphones and of sinks, which wake a parked supervisor.
  core::Receiver<capture::DeviceAdded> mic_added;
  core::Receiver<capture::DeviceAdded> speaker_added;
};

// Ends when the two supervisors and the processing loop have all ended: after
// `cancel`, or when the consumer is gone and every control sender dropped.
// Runtime thread.
boost::asio::awaitable<void> run_capture_pipeline(std::optional<std::string> mic_device,
                                                  core::Receiver<capture::SourceControl> mic_control,
                                                  core::Receiver<capture::SourceControl> speaker_control,
                                                  std::stop_token cancel, core::Sender<capture::CaptureEvent> events,
                                                  EchoFlag echo_flag, std::size_t chunk_size,
                                                  std::uint32_t sample_rate_hz, PipelineParts parts);

}  // namespace omvi::audio::pipeline
