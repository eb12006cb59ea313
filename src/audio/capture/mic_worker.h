// Turns an opened microphone into a running capture: a worker thread builds and
// starts the input stream, the stream's callback fills a 65,536-sample ring,
// and the caller gets the ring's consumer side. One microphone start-up at a
// time in the whole process; the caller waits at most the start-up limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/capture/capture_error.h"
#include "audio/capture/mic_device.h"
#include "audio/capture/resampling_ring_reader.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"

namespace omvi::audio::capture {

// A running microphone capture as its reader sees it. Dropping it tells the
// worker to stop (without waiting for it): the worker marks the ring ended,
// wakes the reader and closes the stream.
struct MicStream {
  audio::capture::AsyncRingReader reader;
  MicConfig config;
  std::shared_ptr<void> stop_tx;
};

struct MicWorkerOptions {
  core::Clock* clock = nullptr;  // the process's steady clock when null
  std::chrono::milliseconds startup_limit{5000};
  core::LogSink* log = nullptr;
};

// Control thread; blocks up to the start-up limit. Every failure is
// MicInitFailed with one of the documented texts.
Result<MicStream, CaptureError> spawn_mic_worker(const MicDevice& device, const MicWorkerOptions& options = {});

// Whether a microphone start-up is in flight in this process. Any thread.
bool mic_startup_pending();

// Wraps a microphone's ring in the resampling reader (chunks of `chunk_size` at
// `target_rate`). On error the stream is dropped, which stops the worker.
Result<audio::capture::ResamplingRingReader, audio::dsp::ResamplerError> new_resampling_reader(MicStream stream,
                                                                                       std::uint32_t target_rate,
                                                                                       std::size_t chunk_size);

}  // namespace omvi::audio::capture
