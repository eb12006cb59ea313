/*
 * Opens one kind of capture, reads from it for a short while and lets scope end release it all.
 * The outcome depends on opening and starting the capture: drain() returns nothing, so silence or
 * an early end of the stream still counts as success. Both branches share the same clock, log and
 * drain.
 */
#include "audio/permissions/permission_probe.h"

#include <atomic>

#include "audio/capture/capture_error.h"
#include "audio/capture/mic_selection.h"
#include "audio/capture/mic_worker.h"
#include "audio/capture/speaker_loopback.h"
#include "audio/common/waker_cell.h"
#include "audio/playback/playback_engine.h"
#include "audio/permissions/permission_state.h"

namespace omvi::audio::permissions {
namespace {

// Reads and discards what the capture delivers until `duration` has passed,
// looking at the clock at least every 200 ms.
void drain(capture::AsyncRingReader& reader, core::Clock& clock, core::Clock::duration duration) {
  // Both pointers name the same semaphore: the reader gets it as a Waker, and this function waits
  // on it.
  auto waker = std::make_shared<common::SemaphoreWaker>();
  const common::Waker as_waker = waker;
  // The deadline is on `clock`, but the wait below is on the real steady clock, so a clock moved
  // by hand is noticed within 200 ms. With no data and no wake, the checks fall at about 0, 200,
  // 400 and 600 ms, and the 500 ms drain ends at the last.
  const auto deadline = clock.now() + duration;
  while (clock.now() < deadline) {
    const auto fill = reader.fill(as_waker);
    if (fill == capture::RingFill::ended) break;
    if (fill == capture::RingFill::data) {
      while (reader.has_sample()) (void)reader.next_sample();
      // More data may have arrived meanwhile, so the ring is asked again before any wait.
      continue;
    }
    (void)waker->wait_until(std::chrono::steady_clock::now() + kProbeDrainWait);
  }
  reader.cancel_wait();
}

}  // namespace

ProbeOutcome audio_permission_probe(const std::string& kind, const ProbeDevices& devices) {
  core::Clock& clock = devices.clock ? *devices.clock : core::steady_clock();
  core::LogSink& log = devices.log ? *devices.log : core::null_log_sink();
  if (is_microphone_kind(kind)) {
    auto device = capture::open_microphone(devices.audio, std::nullopt, {});
    if (!device) return unexpected(device.error().text());
    auto stream = capture::spawn_mic_worker(*device, {.clock = &clock, .log = &log});
    if (!stream) return unexpected(stream.error().text());
    drain(stream->reader, clock, kProbeDrain);
    return std::monostate{};  // the stream, then the device, are released here
  }
  // Held until the function returns, so the output stays up while the loopback reads; declared
  // first, it is destroyed after the loopback. It stays empty when playback fails to start.
  std::optional<playback::PlaybackHandle> output;
  if (auto started = playback::start_playback(devices.audio, clock, std::make_shared<std::atomic<bool>>(false),
                                              std::make_shared<std::atomic<std::uint8_t>>(100), std::nullopt, log))
    output.emplace(std::move(*started));
  clock.sleep_for(kProbePlaybackLead);
  auto loopback = capture::spawn_speaker_loopback(devices.audio, devices.processes,
                                                  {.clock = &clock, .log = &log});
  if (!loopback)
    return unexpected(
        capture::CaptureError(capture::CaptureErrorKind::SpeakerInitFailed, loopback.error()).text());
  drain(loopback->reader, clock, kProbeDrain);
  return std::monostate{};
}

}  // namespace omvi::audio::permissions
