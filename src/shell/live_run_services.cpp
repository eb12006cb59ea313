/*
 * Builds the set of functions through which a live run starts its audio work. The lambdas that
 * need AudioServices share ownership of it, so it lives as long as they do, and they read its
 * members when called, not when the set is built. They pass the run's channels and settings on to
 * the audio start functions and return the results to the run.
 */
#include "shell/live_run_services.h"

#include <string>
#include <system_error>

#include "audio/check/audio_check.h"
#include "audio/ducking/ducking_loop.h"
#include "audio/pipeline/capture_interface.h"
#include "audio/playback/playback_engine.h"
#include "audio/tap/system_audio_tap.h"
#include "session/file_run.h"

namespace omvi::shell {

std::shared_ptr<session::SessionServices> make_session_services(std::shared_ptr<AudioServices> services,
                                                                std::shared_ptr<audio::device::ProcessTable> processes) {
  auto s = std::make_shared<session::SessionServices>();
  s->open_file_source = [](const std::string& path) { return session::open_file_source(path); };
  if (!services || !services->audio) return s;
  // Asks for the capture services anew at every start, so both capture lambdas see what
  // AudioServices holds at that moment.
  const auto capture_on = [services] { return capture_services(*services); };
  s->start_playback = [services](session::MutedFlag muted, session::VolumeCell volume,
                                 core::Sender<audio::playback::PlaybackState> state) {
    return audio::playback::start_playback(services->audio, *services->clock, std::move(muted), std::move(volume),
                                           std::move(state), *services->log);
  };
  s->start_tap = [services, processes](core::Sender<audio::tap::TapChunk> chunks,
                                       std::shared_ptr<audio::tap::TapStatus> status)
      -> Result<std::shared_ptr<void>, std::string> {
    audio::tap::TapSources sources{services->audio, processes, services->clock, services->duck_gains};
    auto tap = audio::tap::start_system_audio_tap(std::move(sources), std::move(chunks), std::move(status),
                                                  *services->log);
    if (!tap) return unexpected(tap.error());
    // The tap moves to the heap behind a pointer to void, so the caller need not know its type.
    // Releasing the last copy still runs SystemAudioTap's destructor.
    return std::shared_ptr<void>(std::make_shared<audio::tap::SystemAudioTap>(std::move(*tap)));
  };
  s->start_capture = [capture_on](audio::capture::CaptureConfig config) {
    return audio::pipeline::start_capture(capture_on(), std::move(config));
  };
  s->start_mic_capture = [capture_on](std::optional<std::string> mic, std::uint32_t rate, std::size_t chunk) {
    return audio::pipeline::start_mic_capture(capture_on(), mic, rate, chunk);
  };
  s->start_duck = [services](core::Receiver<audio::ducking::DuckCommand> commands) -> std::optional<core::NamedThread> {
    audio::ducking::DuckingContext context{services->audio, services->processes, services->duck_gains,
                                           services->turned_down};
    // The shared_ptr keeps the lambda copyable even if the receiver can only be moved, and lets
    // its const call operator move the receiver out. The loop takes it over, so the body can run
    // only once.
    auto held = std::make_shared<core::Receiver<audio::ducking::DuckCommand>>(std::move(commands));
    // A thread that cannot be created is reported as std::system_error; other exceptions pass on
    // to the caller.
    try {
      return core::NamedThread(
          "omvi-duck", [held, context](std::stop_token) { audio::ducking::ducking_loop(std::move(*held), context); },
          *services->log);
    } catch (const std::system_error&) {
      return std::nullopt;  // the run goes on without ducking
    }
  };
  s->track_level = [](audio::pipeline::CaptureFrames frames, std::weak_ptr<audio::check::LevelCell> cell) {
    return audio::check::track_capture_level(std::move(frames), std::move(cell));
  };
  return s;
}

}  // namespace omvi::shell
