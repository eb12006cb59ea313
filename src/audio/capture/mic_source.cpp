/*
 * Starts a microphone capture through injected operations: open a device, spawn its worker, wrap
 * the stream in a reader, and return that reader as a chunk stream with the device's name. A
 * device whose worker fails goes onto a local exclusion list and the opener is asked again, so the
 * loop moves through the microphones until one starts, the opener has none left, or a start-up is
 * still in flight. A failing reader or chunk stream ends the call at once.
 */
#include "audio/capture/mic_source.h"

#include <utility>

#include "audio/capture/mic_selection.h"

namespace omvi::audio::capture {

MicSourceOps real_mic_source_ops(std::shared_ptr<audio::device::AudioSystem> system, MicWorkerOptions worker_options) {
  MicSourceOps ops;
  // The closure shares ownership of `system`, which therefore lives as long as any copy of these
  // ops.
  ops.open = [system](const std::optional<std::string>& preferred, const std::vector<std::string>& excluded) {
    return open_microphone(system, preferred, excluded);
  };
  ops.spawn_worker = [worker_options](const MicDevice& device) { return spawn_mic_worker(device, worker_options); };
  ops.new_reader = [](MicStream stream, std::uint32_t rate, std::size_t chunk) {
    return new_resampling_reader(std::move(stream), rate, chunk);
  };
  ops.startup_pending = [] { return mic_startup_pending(); };
  return ops;
}

SourceStartResult start_mic_source(const MicSourceOps& ops, std::size_t chunk_size, std::uint32_t sample_rate_hz,
                                   std::optional<std::string> preferred, const std::vector<std::string>& excluded) {
  // Asked before anything is opened, because the worker would be refused anyway.
  if (ops.startup_pending())
    return unexpected(CaptureError(CaptureErrorKind::MicInitFailed, "previous microphone startup is still pending"));

  std::vector<std::string> working = excluded;
  auto opened = ops.open(preferred, working);
  if (!opened) {
    // Without exclusions a second open would only repeat the same request, so the first error
    // stands.
    if (working.empty()) return unexpected(std::move(opened).error());
    // Every candidate excluded: the excluded ones become eligible again.
    working.clear();
    opened = ops.open(preferred, working);
    if (!opened) return unexpected(std::move(opened).error());
  }

  for (;;) {
    const std::string name = opened->display_name();
    auto worker = ops.spawn_worker(*opened);
    if (worker) {
      // The opened device (and its share of the default-device memory) goes
      // when this call returns; the worker holds what it needs.
      auto reader = ops.new_reader(std::move(*worker), sample_rate_hz, chunk_size);
      if (!reader) return unexpected(CaptureError(CaptureErrorKind::MicStreamSetupFailed));
      auto chunks = ChunkStream::create(std::move(*reader));
      if (!chunks) return unexpected(CaptureError(CaptureErrorKind::MicStreamSetupFailed));
      return StartedSource{name, std::move(*chunks)};
    }
    // After {"Desk"} fails, the next open excludes "Desk" too. The caller's own list is not
    // changed.
    working.push_back(name);
    // A worker still starting (its wait ran out) holds the microphone start-up:
    // another device would only fail the same way.
    if (ops.startup_pending()) return unexpected(std::move(worker).error());
    opened = ops.open(preferred, working);
    if (!opened) return unexpected(std::move(opened).error());
  }
}

SourceFactory make_mic_source_factory(MicSourceOps ops, std::size_t chunk_size, std::uint32_t sample_rate_hz) {
  // The closure owns the ops, so one factory can start a source many times, each with the
  // exclusions given to that call.
  return make_source_factory(
      [ops = std::move(ops), chunk_size, sample_rate_hz](std::optional<std::string> preferred,
                                                         const std::vector<std::string>& excluded) {
        return start_mic_source(ops, chunk_size, sample_rate_hz, std::move(preferred), excluded);
      });
}

}  // namespace omvi::audio::capture
