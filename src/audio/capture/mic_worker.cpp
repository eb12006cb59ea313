/*
 * Runs each microphone stream on a thread of its own and gives the caller the reading end of the
 * ring. The caller claims a process-wide flag, starts the thread and waits on a report channel;
 * the thread builds the stream, releases the flag, reports, and then sleeps on a stop channel
 * until the stream's owner lets go. Ring and channels are shared by pointer, so either side may
 * finish first, which matters when the caller gives up at its deadline while the build is still
 * running.
 */
#include "audio/capture/mic_worker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture/mic_callbacks.h"

namespace omvi::audio::capture {
namespace {

// Set by the caller in spawn_mic_worker and normally cleared by the worker once the build returns.
// After a time-out it therefore stays set until the late build is over.
std::atomic<bool> g_mic_startup_pending{false};

// The stop signal from the MicStream to its worker.
struct StopChannel {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true once set, so a stop sent before the worker reaches wait() is not lost: wait() then
  // returns at once.
  bool stopped = false;
  void send() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stopped; });
  }
};

// Held by the MicStream; dropping it is the stop signal.
struct StopSender {
  explicit StopSender(std::shared_ptr<StopChannel> c) : channel(std::move(c)) {}
  // Runs when the last copy of the handle goes. MicStream holds it as shared_ptr<void>, which
  // still calls this destructor because the control block remembers the real type.
  ~StopSender() { channel->send(); }
  std::shared_ptr<StopChannel> channel;
};

// The worker's start-up report: the rate the stream delivers, or an error text.
struct StartReport {
  std::optional<std::string> error;
  // 0 accompanies an error; on success, 0 makes the caller keep the rate it asked for.
  std::uint32_t delivered_rate_hz = 0;
};

// Carries at most one answer, plus an end mark that wakes the caller even if no answer was stored.
struct ReportChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<StartReport> report;
  bool closed = false;
  void send(StartReport r) {
    {
      std::lock_guard lock(mutex);
      if (!report) report = std::move(r);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
};

// The thread owns this by value, so everything it uses stays alive after the caller has returned.
struct WorkerState {
  std::shared_ptr<ReportChannel> report;
  std::shared_ptr<StopChannel> stop;
  MicDevice device;
  std::shared_ptr<audio::capture::RingShared> shared;
  MicConfig config;
};

// Clears the start-up flag once, at the latest when the worker ends.
class PendingClear {
 public:
  ~PendingClear() { clear(); }
  void clear() {
    if (!done_) g_mic_startup_pending.store(false, std::memory_order_release);
    done_ = true;
  }

 private:
  // Keeps the destructor from clearing again when a long-running worker ends, which would wipe the
  // flag of another start-up that has claimed it since.
  bool done_ = false;
};

Result<std::unique_ptr<audio::device::RecordStream>, std::string> build_mic_stream(
    const MicDevice& device, const MicConfig& config, const std::shared_ptr<audio::capture::RingShared>& shared) {
  switch (config.sample_format) {
    case InputSampleFormat::I8:
    case InputSampleFormat::I16:
    case InputSampleFormat::I32:
    case InputSampleFormat::F32: break;
    default:
      return unexpected(std::string("unsupported microphone sample format: ") + sample_format_name(config.sample_format));
  }
  auto state = std::make_shared<MicCallbackState>(shared, config.channels);
  audio::device::RecordStreamConfig stream_config;
  stream_config.device = device.source.name;
  stream_config.sample_rate_hz = config.sample_rate;
  stream_config.num_channels = config.channels;
  stream_config.fragment_ms = 10;
  stream_config.dont_move = true;
  stream_config.stream_name = "Omvi microphone";
  audio::device::RecordCallbacks callbacks;
  // The server delivers float32 whatever the source's own format, so every
  // supported format is read through the float callback.
  callbacks.on_data = [state](std::span<const float> block) { on_mic_data_f32(*state, block); };
  callbacks.on_error = [shared] { on_mic_stream_error(*shared); };
  if (!device.system) return unexpected(std::string("failed to build microphone stream: no sound server"));
  auto stream = device.system->open_record(stream_config, std::move(callbacks));
  if (!stream) return unexpected("failed to build microphone stream: " + stream.error().message);
  return std::move(*stream);
}

void mic_worker_thread(WorkerState st) {
  struct CloseReport {
    ReportChannel& r;
    ~CloseReport() { r.close(); }
  } close_report{*st.report};
  PendingClear pending;
  auto stream = build_mic_stream(st.device, st.config, st.shared);
  // Released before the report goes out. start_mic_source reads the flag right after a failure and
  // would give up, instead of trying the next microphone, if it were still set.
  pending.clear();
  if (!stream) {
    st.report->send({std::move(stream).error(), 0});
    on_mic_stream_error(*st.shared);
    return;
  }
  st.report->send({std::nullopt, (*stream)->sample_rate_hz()});
  // If the caller already timed out, the stop is waiting here and the late stream is closed
  // straight away.
  st.stop->wait();
  // Stored before the wake, so that a reader woken by it finds the ring no longer running.
  st.shared->running.store(false, std::memory_order_release);
  st.shared->waker.wake();
  try {
    stream->reset();
  } catch (...) {
    // Closing failed: nothing more to do, the stream is gone either way.
  }
}

}  // namespace

bool mic_startup_pending() { return g_mic_startup_pending.load(std::memory_order_acquire); }

Result<MicStream, CaptureError> spawn_mic_worker(const MicDevice& device, const MicWorkerOptions& options) {
  auto fail = [](std::string text) { return unexpected(CaptureError(CaptureErrorKind::MicInitFailed, std::move(text))); };
  bool expected = false;
  // Test and set in one step: of two simultaneous callers exactly one goes on, and the other fails
  // without having changed anything.
  if (!g_mic_startup_pending.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return fail("previous microphone startup is still pending");

  core::Clock& clock = options.clock ? *options.clock : core::steady_clock();
  auto shared = std::make_shared<audio::capture::RingShared>(kMicRingSamples);
  MicConfig config = device.config;
  // A 48000 Hz stereo device is asked for 24000 Hz mono under the default options; with no rate
  // set it keeps 48000 Hz and both channels.
  if (options.stream_rate_hz) {
    config.sample_rate = *options.stream_rate_hz;
    config.channels = 1;
  }
  auto stop = std::make_shared<StopChannel>();
  auto report = std::make_shared<ReportChannel>();

  std::thread worker;
  try {
    worker = std::thread(mic_worker_thread, WorkerState{report, stop, device, shared, config});
  } catch (...) {
    // No thread exists to clear the flag, so it must be done here or every later start would be
    // refused.
    g_mic_startup_pending.store(false, std::memory_order_release);
    return fail("microphone capture stopped during initialization");
  }
  const auto deadline = clock.now() + options.startup_limit;

  std::optional<StartReport> answer;
  bool closed = false;
  {
    std::unique_lock lock(report->mutex);
    while (!report->report && !report->closed && clock.now() < deadline) {
      // Short waits so that an injected clock's deadline is honoured too.
      report->cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    answer = report->report;
    closed = report->closed;
  }

  if (answer && !answer->error) {
    // The worker now lives until its stop signal, and nobody waits for it.
    worker.detach();
    core::Logger log(options.log ? *options.log : core::null_log_sink(), "capture");
    // A server that cannot record at the asked rate says which one it took;
    // the reader's converter then makes up the difference.
    if (answer->delivered_rate_hz != 0) config.sample_rate = answer->delivered_rate_hz;
    return MicStream{audio::capture::AsyncRingReader(shared, "mic_samples_dropped", log, options.clock), config,
                     std::make_shared<StopSender>(stop)};
  }
  if (answer) {
    // After an error the worker returns without waiting for a stop, so this join cannot hang on
    // the stop channel.
    worker.join();
    return fail(std::move(*answer->error));
  }
  if (closed) {
    worker.join();
    return fail("microphone capture stopped during initialization");
  }
  // The build may still be blocked, so the thread is not joined. The stop is left for it to find
  // if the stream opens after all.
  stop->send();
  worker.detach();
  return fail("timed out while starting the microphone stream");
}

Result<audio::capture::ResamplingRingReader, audio::dsp::ResamplerError> new_resampling_reader(MicStream stream,
                                                                                       std::uint32_t target_rate,
                                                                                       std::size_t chunk_size) {
  // The stop handle travels with the ring, so the worker keeps running for as long as the reader
  // made here holds it.
  audio::capture::RingStream ring{std::move(stream.reader), stream.config.sample_rate, nullptr, std::move(stream.stop_tx)};
  return audio::capture::ResamplingRingReader::create(std::move(ring), target_rate, chunk_size);
}

}  // namespace omvi::audio::capture
