// The microphone's source factory: opens a microphone, starts its capture
// worker and wraps the worker's ring in a resampling reader at the capture
// rate. When a microphone opens but its worker does not start, the call moves
// on to another microphone by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/capture_error.h"
#include "audio/capture/mic_device.h"
#include "audio/capture/mic_worker.h"
#include "audio/capture/source_supervisor.h"
#include "core/result.h"

namespace omvi::audio::capture {

// The operations a microphone start uses; the defaults are the real ones.
struct MicSourceOps {
  std::function<Result<MicDevice, CaptureError>(const std::optional<std::string>& preferred,
                                                const std::vector<std::string>& excluded)>
      open;
  std::function<Result<MicStream, CaptureError>(const MicDevice&)> spawn_worker;
  std::function<Result<ResamplingRingReader, dsp::ResamplerError>(MicStream, std::uint32_t target_rate_hz,
                                                                  std::size_t chunk_size)>
      new_reader;
  std::function<bool()> startup_pending;
};

// open_microphone on `system`, spawn_mic_worker with `worker_options`,
// new_resampling_reader and mic_startup_pending.
MicSourceOps real_mic_source_ops(std::shared_ptr<audio::device::AudioSystem> system,
                                 MicWorkerOptions worker_options = {});

// Blocking (the worker start alone may take its 5 s); the start-up thread.
// Errors: MicInitFailed("previous microphone startup is still pending"), the
// opener's NoInputDevice or MicOpenFailed, the worker's MicInitFailed, or
// MicStreamSetupFailed when the reader cannot be built.
SourceStartResult start_mic_source(const MicSourceOps& ops, std::size_t chunk_size, std::uint32_t sample_rate_hz,
                                   std::optional<std::string> preferred, const std::vector<std::string>& excluded);

// The factory for a microphone supervisor: start_mic_source with these ops,
// chunk size and rate.
SourceFactory make_mic_source_factory(MicSourceOps ops, std::size_t chunk_size, std::uint32_t sample_rate_hz);

}  // namespace omvi::audio::capture
