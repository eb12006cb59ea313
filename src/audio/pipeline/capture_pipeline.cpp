/*
 * Wires two source supervisors and the processing loop together and runs them as one awaited
 * whole. Control messages and the cancel token go into the supervisors, their source events meet
 * on one internal channel, and the loop turns these into the consumer's events. The parts are
 * moved out of `parts` into whichever coroutine uses them, while the clock and log are shared by
 * all three as plain pointers and must outlive the run.
 */
#include "audio/pipeline/capture_pipeline.h"

#include <utility>

#include "core/awaitable_operators.h"

namespace omvi::audio::pipeline {

namespace asio = boost::asio;
using namespace core::awaitable_operators;

asio::awaitable<void> run_capture_pipeline(std::optional<std::string> mic_device,
                                           core::Receiver<capture::SourceControl> mic_control,
                                           core::Receiver<capture::SourceControl> speaker_control,
                                           std::stop_token cancel, core::Sender<capture::CaptureEvent> events,
                                           EchoFlag echo_flag, std::size_t chunk_size, std::uint32_t sample_rate_hz,
                                           PipelineParts parts) {
  auto channel = capture::make_source_event_channel();
  // Copied before channel.first is moved into the microphone's supervisor, so each supervisor owns
  // one sender. No other sender is kept in this frame: one left here would hold the channel open
  // after both supervisors had ended, and the loop would not see its end.
  core::Sender<capture::SourceEvent> speaker_events = channel.first;

  capture::SupervisorOptions mic_options;
  mic_options.clock = parts.clock;
  mic_options.log = parts.log;
  mic_options.device_added = std::move(parts.mic_added);
  capture::SupervisorOptions speaker_options;
  speaker_options.clock = parts.clock;
  speaker_options.log = parts.log;
  speaker_options.device_added = std::move(parts.speaker_added);

  ProcessingLoopOptions loop_options;
  loop_options.clock = parts.clock;
  loop_options.log = parts.log;
  loop_options.canceller = std::move(parts.canceller);
  loop_options.estimator = std::move(parts.estimator);

  // (Each part is made into a local first: GCC 12 mishandles temporaries
  // inside a co_await expression.)
  auto mic = capture::supervise_source(capture::CaptureSource::Mic, std::move(mic_device), std::move(parts.mic_source),
                                       std::move(mic_control), std::move(channel.first), cancel, std::move(mic_options));
  auto speaker = capture::supervise_source(capture::CaptureSource::Speaker, std::nullopt,
                                           std::move(parts.speaker_source), std::move(speaker_control),
                                           std::move(speaker_events), cancel, std::move(speaker_options));
  auto loop = run_processing_loop(std::move(events), cancel, sample_rate_hz, chunk_size, std::move(echo_flag),
                                  std::move(channel.second), std::move(loop_options));
  auto all = std::move(mic) && std::move(speaker) && std::move(loop);
  co_await std::move(all);
}

}  // namespace omvi::audio::pipeline
