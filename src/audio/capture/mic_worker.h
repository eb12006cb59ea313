// Turns an opened microphone into a running capture: a worker thread builds and
// starts the input stream, the stream's callback fills a 65,536-sample ring,
// and the caller gets the ring's consumer side. One microphone start-up at a
// time in the whole process; the caller waits at most the start-up limit.
//
// The stream is asked for 24 kHz mono, not the device's own format: the sound
// server's resampler low-pass filters, so nothing above 12 kHz folds back into
// the band (the capture's own converter has no anti-alias filter), and the
// reader's stage becomes a pass-through. The system-audio loopback records the
// same way, so both inputs of the echo canceller see the same filtering. When a
// sound server delivers another rate than asked, the reader converts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/capture/capture_error.h"
#include "audio/capture/mic_device.h"
#include "audio/capture/resampling_ring_reader.h"
#include "audio/common/stream_format.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"

namespace omvi::audio::capture {

// A running microphone capture as its reader sees it. Dropping it tells the
// worker to stop (without waiting for it): the worker marks the ring ended,
// wakes the reader and closes the stream.
struct MicStream {
  audio::capture::AsyncRingReader reader;
  MicConfig config;  // what the stream delivers (rate and channels as the server opened it)
  std::shared_ptr<void> stop_tx;
};

struct MicWorkerOptions {
  core::Clock* clock = nullptr;  // the process's steady clock when null
  std::chrono::milliseconds startup_limit{5000};
  core::LogSink* log = nullptr;
  // The rate the stream asks the sound server for, in mono; none: the
  // device's own rate and channels (the capture's converter then does the
  // rate change).
  std::optional<std::uint32_t> stream_rate_hz = audio::common::kStreamSampleRateHz;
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
