/*
 * Works out which sink carries sound from programs other than this one and records its monitor on
 * a thread of its own. The pure functions at the top make the choice and decide when to move; the
 * loopback thread feeds them fresh server data and acts on the answer. Samples and the running
 * flag pass through one shared ring state, which outlives each single stream, so the reader is not
 * rebuilt on a move. Start-up hands its result back once through a one-shot channel, and after
 * that the stop handle governs the thread's life.
 */
#include "audio/capture/speaker_loopback.h"

#include <unistd.h>

#include <algorithm>
#include <stop_token>
#include <thread>
#include <utility>

#include "audio/capture/mic_callbacks.h"
#include "audio/common/stream_format.h"
#include "core/oneshot.h"

namespace omvi::audio::capture {

using audio::device::AudioSystem;
using audio::device::ProcessTable;
using audio::device::SinkInfo;
using audio::device::SinkInputInfo;

// Without a process table the set holds only `own_pid`, so sound from child processes then counts
// as another program's.
std::set<int> own_process_tree(const ProcessTable* processes, int own_pid) {
  std::set<int> own{own_pid};
  if (processes) {
    for (int pid : processes->descendants(own_pid)) own.insert(pid);
  }
  return own;
}

bool sink_is_active(const SinkInfo& sink) {
  // A sink that names no active port passes on `running` alone; only a port known to be
  // unavailable rules it out.
  return sink.running && (!sink.active_port || sink.active_port->available);
}

bool sink_has_other_playback(std::uint32_t sink_index, const std::vector<SinkInputInfo>& inputs,
                             const std::set<int>& own) {
  return std::any_of(inputs.begin(), inputs.end(), [&](const SinkInputInfo& in) {
    if (in.sink_index != sink_index || in.corked) return false;
    const std::optional<int> pid = in.process_id();
    // An input without a pid does not count as other playback, since it could be our own sound.
    return pid && !own.count(*pid);
  });
}

std::optional<std::string> choose_loopback_sink(const std::string& default_sink, const std::vector<SinkInfo>& sinks,
                                                const std::vector<SinkInputInfo>& inputs, const std::set<int>& own) {
  if (default_sink.empty()) return std::nullopt;
  auto def = std::find_if(sinks.begin(), sinks.end(), [&](const SinkInfo& s) { return s.name == default_sink; });
  // The default needs no `sink_is_active` test here: an uncorked foreign input is enough to keep
  // it.
  if (def != sinks.end() && sink_has_other_playback(def->index, inputs, own)) return default_sink;
  // Pointers are sorted so that the caller's list stays untouched; they are valid only while
  // `sinks` is. Ordering by index makes the result independent of the order in which the server
  // lists its sinks.
  std::vector<const SinkInfo*> ordered;
  for (const auto& s : sinks) ordered.push_back(&s);
  std::sort(ordered.begin(), ordered.end(), [](const SinkInfo* a, const SinkInfo* b) { return a->index < b->index; });
  for (const SinkInfo* s : ordered) {
    if (sink_is_active(*s) && sink_has_other_playback(s->index, inputs, own)) return s->name;
  }
  // Also reached when the default is missing from `sinks`, so the returned name need not be in the
  // list.
  return default_sink;
}

// With current A, the choices B, B move on the second check. B, C, B do not move: each differs
// from the pending one and replaces it, so one more B is needed. B, A, B do not move either,
// because A clears the pending B.
bool apply_endpoint_switch(EndpointSwitch& state, const std::optional<std::string>& chosen,
                           const std::function<bool(const std::string&)>& open_new) {
  if (!chosen) {
    state.pending.reset();
    return false;
  }
  if (*chosen == state.current) {
    state.pending.reset();
    return false;
  }
  if (state.pending && *state.pending == *chosen) {
    // Cleared before the open, so after a failure the same sink must again be chosen twice before
    // it is retried.
    state.pending.reset();
    if (!open_new(*chosen)) return false;
    state.current = *chosen;
    return true;
  }
  state.pending = *chosen;
  return false;
}

namespace {

constexpr const char* kNoDefaultSink = "Failed to get default PulseAudio sink";
constexpr const char* kNoMonitor = "Failed to get PulseAudio sink monitor";
constexpr const char* kOpenFailed = "Failed to initialize PulseAudio loopback client";
constexpr const char* kTimedOut = "Timed out initializing PulseAudio loopback stream";

// Dropped with the handle: stops the thread and waits for it. It wakes at
// once; at worst it finishes the one server call it is in, which the
// AudioSystem bounds.
struct StopHandle {
  StopHandle(std::stop_source s, std::thread t) : source(std::move(s)), thread(std::move(t)) {}
  // Must run on a thread other than the loopback's, because a thread cannot join itself;
  // `on_check` must therefore not drop the last handle.
  ~StopHandle() {
    source.request_stop();
    if (thread.joinable()) thread.join();
  }
  std::stop_source source;
  std::thread thread;
};

// Owns the current stream and the control loop. The thread's lambda holds this object by shared
// pointer, so it stays alive even after the thread is detached.
class LoopbackThread {
 public:
  LoopbackThread(std::shared_ptr<AudioSystem> system, std::shared_ptr<const ProcessTable> processes,
                 std::shared_ptr<RingShared> shared, const SpeakerLoopbackOptions& options)
      : system_(std::move(system)), processes_(std::move(processes)), shared_(std::move(shared)),
        callback_(std::make_shared<MicCallbackState>(shared_, 1)),
        clock_(options.clock ? *options.clock : core::steady_clock()),
        log_(options.log ? *options.log : core::null_log_sink(), "capture: speaker"),
        own_pid_(options.own_pid > 0 ? options.own_pid : static_cast<int>(::getpid())), on_check_(options.on_check) {}

  // Reports exactly once: an error text through `fail`, or none once the first stream is open.
  // Each way out ends in `stop_capture`, so the reader is always told that no more samples come.
  void run(std::stop_token stop, core::OneShotSender<std::optional<std::string>> report) {
    auto first = choose();
    if (!first) return fail(report, kNoDefaultSink);
    auto stream = open(*first);
    if (!stream) return fail(report, stream.error());
    EndpointSwitch state{*first, std::nullopt};
    stream_ = std::move(*stream);
    // The first check is due one interval after the stream opened, counted
    // before the caller hears of it: a clock moved by the caller right after
    // the start then finds this deadline passed instead of pushing it on.
    core::Clock::time_point next_check = clock_.now() + kLoopbackCheckInterval;
    report.send(std::nullopt);
    // A start-up given up on: the thread may outlive its caller's clock.
    if (stop.stop_requested()) return stop_capture();
    log_.info("recording " + state.current);

    while (clock_.sleep_until(next_check, stop)) {
      // A stream that the server ended has ended the reader already.
      if (!shared_->running.load(std::memory_order_acquire)) break;
      // Set before the server calls, so their duration counts towards the interval. It is taken
      // from the current time, so a long delay causes no run of catch-up checks.
      next_check = clock_.now() + kLoopbackCheckInterval;
      apply_endpoint_switch(state, choose(), [&](const std::string& sink) {
        auto moved = open(sink);
        if (!moved) {
          log_.warn("cannot move to " + sink + ": " + moved.error());
          return false;
        }
        // The old stream is released only here, with the new one already open, so a failed open
        // leaves the recording as it was.
        stream_ = std::move(*moved);
        log_.info("moved to " + sink);
        return true;
      });
      if (on_check_) on_check_(state);
      if (stop.stop_requested()) break;
    }
    stop_capture();
  }

 private:
  // The report goes out first, so a waiting caller gets the text without waiting for the clean-up.
  void fail(core::OneShotSender<std::optional<std::string>>& report, std::string text) {
    report.send(std::move(text));
    stop_capture();
  }

  // The order matters: the stream goes first, then the flag is cleared, and the wake comes last so
  // that a woken reader finds `running` already false.
  void stop_capture() {
    stream_.reset();
    shared_->running.store(false, std::memory_order_release);
    shared_->waker.wake();
  }

  // None means that the server did not answer or has no default sink. That fails a start-up, but
  // in a later check it only clears the pending move.
  std::optional<std::string> choose() {
    auto info = system_->server_info();
    if (!info) return std::nullopt;
    const std::set<int> own = own_process_tree(processes_.get(), own_pid_);
    auto sinks = system_->sinks();
    auto inputs = system_->sink_inputs();
    // Without both lists other playback cannot be judged, so the default sink is taken as it is.
    if (!sinks || !inputs) return info->default_sink_name.empty() ? std::nullopt
                                                                   : std::optional<std::string>(info->default_sink_name);
    return choose_loopback_sink(info->default_sink_name, *sinks, *inputs, own);
  }

  // Callers get one of two fixed texts; the server's own message for a failed open goes only to
  // the log.
  Result<std::unique_ptr<audio::device::RecordStream>, std::string> open(const std::string& sink_name) {
    auto sink = system_->sink_by_name(sink_name);
    if (!sink || sink->monitor_source_name.empty()) return unexpected(std::string(kNoMonitor));
    audio::device::RecordStreamConfig config;
    config.device = sink->monitor_source_name;
    config.sample_rate_hz = common::kStreamSampleRateHz;
    config.num_channels = 1;
    // At 24,000 Hz a 10 ms fragment is 240 samples, and the ring of 65,536 holds about 2.7 s.
    config.fragment_ms = 10;
    // Keeps the server from moving the stream to another source, so `EndpointSwitch::current`
    // keeps matching what is recorded.
    config.dont_move = true;
    config.stream_name = "Omvi system audio";
    audio::device::RecordCallbacks callbacks;
    // Device thread: copy into the ring, count what does not fit, wake the reader.
    callbacks.on_data = [state = callback_](std::span<const float> block) { on_mic_data_f32(*state, block); };
    callbacks.on_error = [shared = shared_] { on_mic_stream_error(*shared); };
    auto stream = system_->open_record(config, std::move(callbacks));
    if (!stream) {
      log_.warn(std::string(kOpenFailed) + ": " + stream.error().message);
      return unexpected(std::string(kOpenFailed));
    }
    return std::move(*stream);
  }

  std::shared_ptr<AudioSystem> system_;
  std::shared_ptr<const ProcessTable> processes_;
  std::shared_ptr<RingShared> shared_;
  std::shared_ptr<MicCallbackState> callback_;
  core::Clock& clock_;
  core::Logger log_;
  int own_pid_;
  std::function<void(const EndpointSwitch&)> on_check_;
  std::unique_ptr<audio::device::RecordStream> stream_;
};

}  // namespace

Result<SpeakerLoopback, std::string> spawn_speaker_loopback(std::shared_ptr<AudioSystem> system,
                                                            std::shared_ptr<const ProcessTable> processes,
                                                            SpeakerLoopbackOptions options) {
  if (!system) return unexpected(std::string(kNoDefaultSink));
  auto shared = std::make_shared<RingShared>(kLoopbackRingSamples);
  auto rate = std::make_shared<std::atomic<std::uint32_t>>(common::kStreamSampleRateHz);
  auto [tx, rx] = core::make_oneshot<std::optional<std::string>>();
  std::stop_source stop;
  std::thread thread;
  try {
    auto body = std::make_shared<LoopbackThread>(std::move(system), std::move(processes), shared, options);
    thread = std::thread(
        [body, token = stop.get_token(), tx = std::move(tx)]() mutable { body->run(token, std::move(tx)); });
  } catch (const std::exception&) {
    return unexpected(std::string(kTimedOut));
  }
  auto report = rx.recv_for(options.startup_limit);
  // Two levels: an empty outer value means that no report came in time, an inner text is a
  // failure, and an inner none is success.
  if (!report || *report) {
    stop.request_stop();
    if (report) {
      thread.join();  // it has reported and ends at once
    } else {
      // Still starting (a server that does not answer): it ends on its own
      // once its bounded calls return.
      thread.detach();
    }
    return unexpected(report ? std::move(**report) : std::string(kTimedOut));
  }
  core::Logger log(options.log ? *options.log : core::null_log_sink(), "capture");
  // The stop handle is kept as `shared_ptr<void>`, which still runs `~StopHandle` when the last
  // copy goes. Until then the thread keeps recording.
  SpeakerLoopback loopback{AsyncRingReader(shared, "speaker_samples_dropped", log, options.clock), rate,
                           rate->load(std::memory_order_acquire), std::make_shared<StopHandle>(std::move(stop), std::move(thread))};
  return loopback;
}

SourceStartResult start_speaker_source(const std::shared_ptr<AudioSystem>& system,
                                       const std::shared_ptr<const ProcessTable>& processes,
                                       std::uint32_t target_rate_hz, std::size_t chunk_size,
                                       const SpeakerLoopbackOptions& options) {
  auto loopback = spawn_speaker_loopback(system, processes, options);
  if (!loopback) return unexpected(CaptureError(CaptureErrorKind::SpeakerInitFailed, std::move(loopback).error()));
  // The handle is copied, not moved: `loopback` keeps its own copy until this function returns,
  // and from then on the ring's copy alone holds the thread.
  RingStream ring{std::move(loopback->reader), loopback->batch_rate_hz, loopback->rate, loopback->stop_handle};
  // Dropping the reader on failure drops the stop handle, which stops the thread.
  auto reader = ResamplingRingReader::create(std::move(ring), target_rate_hz, chunk_size);
  if (!reader) return unexpected(CaptureError(CaptureErrorKind::SpeakerStreamSetupFailed));
  auto chunks = ChunkStream::create(std::move(*reader));
  if (!chunks) return unexpected(CaptureError(CaptureErrorKind::SpeakerStreamSetupFailed));
  return StartedSource{std::nullopt, std::move(*chunks)};
}

SourceFactory make_speaker_source_factory(std::shared_ptr<AudioSystem> system,
                                          std::shared_ptr<const ProcessTable> processes, std::uint32_t target_rate_hz,
                                          std::size_t chunk_size, SpeakerLoopbackOptions options) {
  // The factory keeps the system and process table alive through its captures. Each call starts a
  // new loopback with its own thread and ring.
  return make_source_factory([system = std::move(system), processes = std::move(processes), target_rate_hz, chunk_size,
                              options](std::optional<std::string>, const std::vector<std::string>&) {
    return start_speaker_source(system, processes, target_rate_hz, chunk_size, options);
  });
}

}  // namespace omvi::audio::capture
