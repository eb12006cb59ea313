/*
 * Starts captures as runtime tasks and hands the caller a handle to read and steer them. Events
 * travel from the task through a bounded channel to CaptureFrames, which also owns the stop source
 * and the task, so closing or destroying it ends the capture. The full capture builds its sources
 * inside the task and takes device and echo changes through control channels. The microphone-only
 * capture opens its device before the task starts, so those failures come back directly, and it
 * fills the speaker side of each frame with silence.
 */
#include "audio/pipeline/capture_interface.h"

#include <utility>
#include <vector>

#include "audio/capture/device_additions.h"
#include "audio/capture/speaker_loopback.h"
#include "audio/pipeline/capture_pipeline.h"
#include "audio/pipeline/echo_models.h"

namespace omvi::audio::pipeline {
namespace {

namespace asio = boost::asio;
using capture::CaptureError;
using capture::CaptureErrorKind;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::SourceControl;

// The full capture's task.
asio::awaitable<void> capture_task(CaptureServices services, capture::CaptureConfig config,
                                   core::Receiver<SourceControl> mic_control,
                                   core::Receiver<SourceControl> speaker_control, std::stop_token cancel,
                                   core::Sender<CaptureEvent> events, EchoFlag echo_flag) {
  core::LogSink& log = services.log ? *services.log : core::null_log_sink();
  // The services and config were taken by value, so the coroutine frame owns them and the
  // references made here stay valid across the suspension below. The clock and log are still plain
  // pointers and must outlive the task.
  PipelineParts parts;
  parts.clock = services.clock;
  parts.log = &log;
  // A factory supplied in the services replaces the real device; the speaker source and the
  // canceller follow the same pattern.
  parts.mic_source = services.mic_source
                         ? services.mic_source(config.chunk_size, config.sample_rate)
                         : capture::make_mic_source_factory(
                               capture::real_mic_source_ops(services.audio, capture::MicWorkerOptions{.log = &log}),
                               config.chunk_size, config.sample_rate);
  if (services.speaker_source) {
    parts.speaker_source = services.speaker_source(config.chunk_size, config.sample_rate);
  } else {
    capture::SpeakerLoopbackOptions loopback;
    loopback.log = &log;
    // The sample rate comes before the chunk size here, the reverse of the microphone factory
    // above. Both are numbers, so a swap could compile unnoticed.
    parts.speaker_source = capture::make_speaker_source_factory(services.audio, services.processes, config.sample_rate,
                                                                config.chunk_size, std::move(loopback));
  }
  parts.canceller = services.canceller ? services.canceller : embedded_canceller_factory(*services.runtime, log);
  // Passed on as it is: unlike the canceller, the estimator gets no default here.
  parts.estimator = services.estimator;

  // The device-arrival watches live as long as this task. Subscribing only
  // registers a handler (no round trip to the server), so it happens here on
  // the runtime thread. (Not through run_blocking: a job capturing the
  // system's shared_ptr inside the co_await released that reference twice
  // with GCC 12, and the system went away under its other owners.) Without
  // them (no server, a refused subscription) a source waiting to retry does
  // so on its timers and on control messages.
  std::optional<capture::DeviceAdditionWatch> mic_watch;
  // Declared outside the block below so that the watches last until the pipeline returns; inside
  // it they would be gone before the pipeline ran.
  std::optional<capture::DeviceAdditionWatch> sink_watch;
  if (services.audio) {
    // On failure this logs a warning and leaves `added` and `kept` untouched, so one facility can
    // lack a watch while the other has it.
    auto watch = [&](audio::device::AudioFacility facility, const char* what,
                     core::Receiver<capture::DeviceAdded>& added, std::optional<capture::DeviceAdditionWatch>& kept) {
      auto made = capture::watch_device_additions(*services.audio, facility);
      if (!made) {
        core::Logger(log, "capture").warn(std::string("no watch for new ") + what + ": " + made.error().message);
        return;
      }
      // The receiver is taken out before the rest of `made` is moved into `kept`; in the other
      // order it would be read from a moved-from object.
      added = std::move(made->added);
      kept.emplace(std::move(*made));
    };
    watch(audio::device::AudioFacility::source, "microphones", parts.mic_added, mic_watch);
    watch(audio::device::AudioFacility::sink, "outputs", parts.speaker_added, sink_watch);
  }
  // Moving the device name out of config leaves its chunk size and sample rate readable in the
  // same call. Awaiting, not returning the awaitable, keeps the locals above alive for the whole
  // run.
  co_await run_capture_pipeline(std::move(config.mic_device), std::move(mic_control), std::move(speaker_control),
                                std::move(cancel), std::move(events), std::move(echo_flag), config.chunk_size,
                                config.sample_rate, std::move(parts));
}

// A silent block of n samples, used to give the side of a frame that has no source the same length
// as the other.
capture::SampleBlock zeros(std::size_t n) { return std::make_shared<const std::vector<float>>(n, 0.0f); }

}  // namespace

const char* to_string(FramesEnd end) {
  switch (end) {
    case FramesEnd::ended: return "ended";
    case FramesEnd::stopped: return "stopped";
    case FramesEnd::timed_out: return "timed_out";
    case FramesEnd::empty: return "empty";
  }
  return "unknown";
}

// ---- CaptureFrames

CaptureFrames::CaptureFrames(core::Receiver<CaptureEvent> events, std::stop_source stop, core::TaskHandle task)
    : events_(std::move(events)), stop_(std::move(stop)), task_(std::move(task)) {}

// The capture held so far is closed before its members are overwritten; otherwise it would lose
// its stop source without a stop request. The self-check keeps an assignment to itself from
// closing a live capture.
CaptureFrames& CaptureFrames::operator=(CaptureFrames&& other) noexcept {
  if (this != &other) {
    close();
    events_ = std::move(other.events_);
    stop_ = std::move(other.stop_);
    task_ = std::move(other.task_);
  }
  return *this;
}

CaptureFrames::~CaptureFrames() { close(); }

// Can be called again, as happens when a closed object is destroyed: a repeated stop request does
// nothing, and the task handle is empty by then. Afterwards the read methods give
// FramesEnd::ended.
void CaptureFrames::close() {
  // A moved-from stop_source has no stop state, which stop_possible() reports as false.
  if (stop_.stop_possible()) stop_.request_stop();
  if (task_) task_.cancel();
  events_.reset();
  task_ = {};
}

// The token ends this one wait, not the capture: a stopped call gives `stopped`, and a later call
// can go on reading. Other channel errors count as the end.
asio::awaitable<FramesNext> CaptureFrames::next(std::stop_token stop) {
  if (!events_) co_return unexpected(FramesEnd::ended);
  auto r = co_await events_.recv(std::move(stop));
  if (r) co_return std::move(*r);
  co_return unexpected(r.error() == core::ChannelError::cancelled ? FramesEnd::stopped : FramesEnd::ended);
}

// Blocks the calling thread, unlike next(). A time-out leaves the channel in place, so the caller
// may simply call again.
FramesNext CaptureFrames::next_for(std::chrono::steady_clock::duration timeout) {
  if (!events_) return unexpected(FramesEnd::ended);
  auto r = events_.recv_for(timeout);
  if (r) return std::move(*r);
  return unexpected(r.error() == core::ChannelError::timeout ? FramesEnd::timed_out : FramesEnd::ended);
}

// Doesn't wait: `empty` means nothing is queued yet, `ended` that nothing more will come.
FramesNext CaptureFrames::try_next() {
  if (!events_) return unexpected(FramesEnd::ended);
  auto r = events_.try_recv();
  if (r) return std::move(*r);
  return unexpected(r.error() == core::ChannelError::empty ? FramesEnd::empty : FramesEnd::ended);
}

void CaptureFrames::set_wakeup(const std::shared_ptr<core::Wakeup>& wakeup) {
  if (events_) {
    events_.set_wakeup(wakeup);
  } else if (wakeup) {
    wakeup->ring();  // ended: try_next says so at once
  }
}

// ---- the switches

void MicDeviceSwitch::operator()(std::optional<std::string> name, bool force) const {
  // A closed channel (the capture has ended) drops the message.
  (void)mic_.try_send(SourceControl{name, force});
  (void)speaker_.try_send(SourceControl{std::move(name), false});
}

// Sends no device name, just a forced restart, and does so on the speaker channel alone. The
// release store pairs with an acquire load of the flag.
void EchoSwitch::operator()(bool on) const {
  // The flag first: the pipeline reads it when the restart's events arrive.
  flag_->store(on, std::memory_order_release);
  (void)speaker_.try_send(SourceControl{std::nullopt, true});
}

// ---- the starts

Result<CaptureHandle, CaptureError> start_capture(const CaptureServices& services, capture::CaptureConfig config) {
  // Has no failure path of its own: the sources are built inside the task, so trouble with them
  // comes after this function has returned a handle.
  std::stop_source stop;
  auto events = core::make_bounded_channel<CaptureEvent>(kCaptureEventCapacity);
  auto mic_control = core::make_unbounded_channel<SourceControl>();
  auto speaker_control = core::make_unbounded_channel<SourceControl>();
  // Read before config is moved into the task below. The task and the echo switch share this one
  // flag, so a later change reaches the running pipeline.
  auto echo_flag = std::make_shared<std::atomic<bool>>(config.echo_cancellation);

  core::TaskHandle task = services.runtime->spawn(
      "capture", capture_task(services, std::move(config), std::move(mic_control.second),
                              std::move(speaker_control.second), stop.get_token(), std::move(events.first), echo_flag));

  CaptureHandle handle;
  // The speaker sender is copied here and moved on the next line, so both switches feed the same
  // channel. Swapping the two lines would give the microphone switch a moved-from sender.
  handle.set_mic_device.emplace(std::move(mic_control.first), speaker_control.first);
  handle.set_echo_cancellation.emplace(std::move(echo_flag), std::move(speaker_control.first));
  handle.frames = CaptureFrames(std::move(events.second), std::move(stop), std::move(task));
  return handle;
}

Result<CaptureHandle, CaptureError> start_mic_capture(const CaptureServices& services,
                                                      const std::optional<std::string>& mic_device,
                                                      std::uint32_t sample_rate_hz, std::size_t chunk_size) {
  core::LogSink& log = services.log ? *services.log : core::null_log_sink();
  // Supplied operations replace the real microphone for all three steps: open, worker and reader.
  const capture::MicSourceOps ops =
      services.mic_ops ? *services.mic_ops
                       : capture::real_mic_source_ops(services.audio, capture::MicWorkerOptions{.log = &log});
  // Lives outside the block so that the finished stream outlasts the device opened inside it.
  std::optional<capture::ChunkStream> chunks;
  {
    // These steps run on the calling thread, and a failure returns before a task or channel
    // exists. A failed open, reader or stream is reported by a fixed kind without the underlying
    // error; a failed worker passes its own error through.
    auto device = ops.open(mic_device, {});
    if (!device) return unexpected(CaptureError(CaptureErrorKind::MicOpenFailed));
    auto worker = ops.spawn_worker(*device);
    if (!worker) return unexpected(std::move(worker).error());
    auto reader = ops.new_reader(std::move(*worker), sample_rate_hz, chunk_size);
    if (!reader) return unexpected(CaptureError(CaptureErrorKind::MicStreamSetupFailed));
    auto stream = capture::ChunkStream::create(std::move(*reader));
    if (!stream) return unexpected(CaptureError(CaptureErrorKind::MicStreamSetupFailed));
    chunks.emplace(std::move(*stream));
    // The opened device goes here; the worker keeps what it needs.
  }
  std::stop_source stop;
  auto events = core::make_bounded_channel<CaptureEvent>(kCaptureEventCapacity);
  // The task keeps a reference to this clock, so a clock given in the services must outlive the
  // capture.
  core::Clock& clock = services.clock ? *services.clock : core::steady_clock();
  core::TaskHandle task = services.runtime->spawn(
      "mic-capture", mic_capture_task(std::move(*chunks), std::move(events.first), stop.get_token(),
                                      CaptureSource::Mic, clock));
  // Both switches stay unset: this capture has no control channels, so its microphone is fixed
  // from the start.
  CaptureHandle handle;
  handle.frames = CaptureFrames(std::move(events.second), std::move(stop), std::move(task));
  return handle;
}

// Sends each chunk as a frame until a stop, an error, the end of the stream or a failed send. The
// source decides which side of the frame carries the samples, so the same loop can serve a speaker
// stream.
asio::awaitable<void> mic_capture_task(capture::ChunkStream chunks, core::Sender<CaptureEvent> events,
                                       std::stop_token cancel, CaptureSource source, core::Clock& clock) {
  for (;;) {
    // No item within an hour is no news: the wait starts again.
    const core::Clock::time_point deadline = clock.now() + std::chrono::hours(1);
    capture::ChunkItem item = co_await chunks.next(clock, deadline, cancel);
    std::optional<CaptureEvent> event;
    // Set with a CaptureStoppedEvent, so that the loop ends after that event has been offered to
    // the consumer.
    bool last = false;
    switch (item.kind) {
      // A requested stop sends no CaptureStoppedEvent; the consumer just finds the channel ended.
      case capture::ChunkItem::Kind::stopped: co_return;
      // Goes on with the for loop, skipping the send below, where `event` would be empty.
      case capture::ChunkItem::Kind::deadline: continue;
      case capture::ChunkItem::Kind::chunk: {
        // Read before the samples are moved away. A chunk of 480 microphone samples becomes a
        // frame with those 480 on the mic side and 480 zeros on the speaker side.
        const std::size_t n = item.samples.size();
        auto samples = std::make_shared<const std::vector<float>>(std::move(item.samples));
        capture::FrameEvent frame;
        if (source == CaptureSource::Mic) {
          frame.mic = std::move(samples);
          frame.speaker = zeros(n);
        } else {
          frame.mic = zeros(n);
          frame.speaker = std::move(samples);
        }
        event.emplace(std::move(frame));
        break;
      }
      case capture::ChunkItem::Kind::error:
        event.emplace(capture::CaptureStoppedEvent{CaptureError::resample_failed(source)});
        last = true;
        break;
      case capture::ChunkItem::Kind::end:
        event.emplace(capture::CaptureStoppedEvent{CaptureError::stream_ended(source)});
        last = true;
        break;
    }
    // The channel is bounded, so a slow consumer can hold the task here; the token lets a stop end
    // that wait. A failed send means nobody will read further events, so the loop ends as well.
    auto sent = co_await events.send(std::move(*event), cancel);
    if (!sent || last) break;
  }
  // The reader goes first (it stops the microphone worker), the sender last:
  // the consumer then reads what is queued and the end.
  { capture::ChunkStream released = std::move(chunks); }
  cancel = {};
  events.reset();
}

}  // namespace omvi::audio::pipeline
