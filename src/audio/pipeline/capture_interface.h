// How other features ask for audio: start_capture (the microphone and what the
// computer plays, aligned and echo-cancelled) and start_mic_capture (the
// microphone alone). Both hand back a CaptureHandle; the caller reads
// CaptureEvents from its `frames` and stops the capture by dropping `frames`.
//
//   auto handle = start_capture(services, {.mic_device = std::nullopt});
//   while (auto event = co_await handle->frames.next(stop)) {
//     if (auto* frame = std::get_if<capture::FrameEvent>(&*event)) ...
//   }
//   (*handle->set_echo_cancellation)(false);          // any thread
//
// Events (capture_records.h): FrameEvent {mic, speaker, mic_echo_cancelled}
// at the requested rate, one chunk each; SourceStarted / SourceFailed for a
// source that (re)started or failed and is being retried; CaptureStopped once
// a capture has ended for good; then the end of the stream. Frames hold
// `chunk_size` samples, except that the last frame before an end may be
// shorter and silence frames may be shorter (their sum follows real time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/capture_error.h"
#include "audio/capture/capture_records.h"
#include "audio/capture/chunk_stream.h"
#include "audio/capture/mic_source.h"
#include "audio/capture/source_supervisor.h"
#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "audio/pipeline/processing_loop.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"
#include "core/runtime.h"

namespace omvi::audio::pipeline {

// What a capture is built on. The pointed-to runtime, clock and log must
// outlive every capture started with them.
struct CaptureServices {
  core::Runtime* runtime = nullptr;                          // required: runs the tasks, loads the models
  std::shared_ptr<audio::device::AudioSystem> audio;         // the sound server connection
  std::shared_ptr<const audio::device::ProcessTable> processes;  // tells Omvi's own playback apart
  core::Clock* clock = nullptr;                              // the steady clock when null
  core::LogSink* log = nullptr;                              // the null sink when null
  // The two sources of start_capture as (chunk size, rate) → factory; empty:
  // the real microphone and system-audio (sink monitor) sources on `audio`.
  std::function<capture::SourceFactory(std::size_t chunk_size, std::uint32_t sample_rate_hz)> mic_source;
  std::function<capture::SourceFactory(std::size_t chunk_size, std::uint32_t sample_rate_hz)> speaker_source;
  // What start_mic_capture opens with; none: capture::real_mic_source_ops(audio).
  std::optional<capture::MicSourceOps> mic_ops;
  // Empty: the embedded models (echo_models.h) and sync::new_sync_estimator.
  CancellerFactory canceller;
  EstimatorFactory estimator;
};

// How a wait for the next event ended without one.
enum class FramesEnd {
  ended,      // the capture has ended and every event was read
  stopped,    // the caller's stop token ended the wait (next() only)
  timed_out,  // nothing came within the time-out (next_for() only)
  empty,      // nothing is queued yet (try_next() only)
};
const char* to_string(FramesEnd end);

using FramesNext = Result<capture::CaptureEvent, FramesEnd>;

// The event stream of a capture. Move-only; one reader at a time. Dropping it
// (or close()) cancels the capture's token, aborts its task, closes the
// receiver (queued events are discarded) and releases the task without
// waiting for it; sources stop on their own threads shortly after.
class CaptureFrames {
 public:
  CaptureFrames() = default;
  CaptureFrames(core::Receiver<capture::CaptureEvent> events, std::stop_source stop, core::TaskHandle task);
  CaptureFrames(CaptureFrames&& other) noexcept = default;
  CaptureFrames& operator=(CaptureFrames&& other) noexcept;
  ~CaptureFrames();

  // The next event, waiting for it. Runtime thread.
  boost::asio::awaitable<FramesNext> next(std::stop_token stop = {});
  // The same, blocking up to `timeout`. Plain threads only.
  FramesNext next_for(std::chrono::steady_clock::duration timeout);
  // The next event if one is queued (else `empty`), never waiting or
  // allocating: a reader that falls behind drains the queue without a wait
  // per event. Owning thread.
  FramesNext try_next();
  // Rings `wakeup` whenever an event is queued or the stream ends, for a
  // reader that takes events with try_next and waits on the wake-up alone
  // (see core/wakeup.h). Owning thread.
  void set_wakeup(const std::shared_ptr<core::Wakeup>& wakeup);

  // Stops the capture now, as dropping does. Owning thread.
  void close();
  // Whether the capture task has ended (its events may still be queued). Any thread.
  bool task_done() const { return task_ && task_.done(); }
  explicit operator bool() const { return static_cast<bool>(events_); }

 private:
  core::Receiver<capture::CaptureEvent> events_;
  std::stop_source stop_;
  core::TaskHandle task_;
};

// Chooses the microphone (none or empty: the system default) and restarts the
// microphone with it when it differs from the current choice, or always when
// `force` is set (a running system-audio source is left alone unless it has
// not delivered yet). Copyable; the microphone supervisor runs while any copy
// lives. Any thread, any number of times; after the capture's end it does
// nothing.
class MicDeviceSwitch {
 public:
  MicDeviceSwitch(core::Sender<capture::SourceControl> mic, core::Sender<capture::SourceControl> speaker)
      : mic_(std::move(mic)), speaker_(std::move(speaker)) {}
  void operator()(std::optional<std::string> name, bool force) const;

 private:
  mutable core::Sender<capture::SourceControl> mic_;
  mutable core::Sender<capture::SourceControl> speaker_;
};

// Switches echo cancellation: the flag is stored first, then the system-audio
// source restarts; the pipeline builds or drops its canceller at its next
// source event. Copyable; the system-audio supervisor runs while any copy of
// this or of the MicDeviceSwitch lives. Any thread, any number of times.
class EchoSwitch {
 public:
  EchoSwitch(EchoFlag flag, core::Sender<capture::SourceControl> speaker)
      : flag_(std::move(flag)), speaker_(std::move(speaker)) {}
  void operator()(bool on) const;

 private:
  EchoFlag flag_;
  mutable core::Sender<capture::SourceControl> speaker_;
};

struct CaptureHandle {
  CaptureFrames frames;
  // Present for start_capture only. A caller keeps both for as long as it
  // wants capture: dropping them ends the supervisors (see above).
  std::optional<MicDeviceSwitch> set_mic_device;
  std::optional<EchoSwitch> set_echo_cancellation;
};

// Starts full capture as one task on services.runtime. Opens nothing before
// it returns and never fails: device failures arrive as SourceFailed events
// while the sources are retried. Any thread.
Result<CaptureHandle, capture::CaptureError> start_capture(const CaptureServices& services,
                                                           capture::CaptureConfig config);

// Starts the microphone alone. Blocks while the microphone starts (up to the
// worker's 5 s start-up limit), so call it from a plain thread or through
// Runtime::run_blocking, never on a runtime worker. Errors: MicOpenFailed when
// no microphone opens (a missing one too), the worker's error unchanged
// (MicInitFailed), MicStreamSetupFailed when the reader cannot be built. The
// stream then carries frames {mic, zeros, none} until one CaptureStopped
// (MicStreamEnded when the device went away, MicResampleFailed) and its end;
// it is never restarted. No switches.
Result<CaptureHandle, capture::CaptureError> start_mic_capture(const CaptureServices& services,
                                                               const std::optional<std::string>& mic_device,
                                                               std::uint32_t sample_rate_hz, std::size_t chunk_size);

// The forwarding task of a single-source capture: each chunk becomes a frame
// (for Mic: mic = the chunk, speaker = as many zeros; swapped for Speaker); a
// reader error sends CaptureStopped(resample_failed(source)), the reader's end
// CaptureStopped(stream_ended(source)), and the task ends. `cancel` ends it
// without a further event. Runtime thread.
boost::asio::awaitable<void> mic_capture_task(capture::ChunkStream chunks,
                                              core::Sender<capture::CaptureEvent> events, std::stop_token cancel,
                                              capture::CaptureSource source, core::Clock& clock);

}  // namespace omvi::audio::pipeline
