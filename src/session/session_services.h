// What a live run is made of besides its own code: one factory per
// neighbour, composed once for the program (app/) and registered as managed
// state. A missing factory acts as a neighbour that is not there: no
// playback or capture ("not available yet"), a tap that fails (the run falls
// back to the full capture), no ducking thread, no microphone level, no file
// runs, a signed-out account, analytics dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/account_state.h"
#include "account/credential.h"
#include "account/credential_store.h"
#include "audio/capture/capture_error.h"
#include "audio/capture/capture_records.h"
#include "audio/check/audio_check.h"
#include "audio/ducking/ducking_loop.h"
#include "audio/pipeline/capture_interface.h"
#include "audio/playback/playback_engine.h"
#include "audio/tap/system_audio_tap.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/result.h"
#include "core/runtime.h"
#include "session/file_run.h"
#include "session/run_slot.h"
#include "session/session_analytics.h"
#include "translation/translation_link.h"

namespace omvi::session {

using CaptureStart = Result<audio::pipeline::CaptureHandle, audio::capture::CaptureError>;

struct SessionServices {
  core::Runtime* runtime = nullptr;  // required; set by the shell before any command runs
  core::Clock* clock = &core::steady_clock();
  core::LogSink* log = &core::null_log_sink();
  // One diagnostic line ("mic: …", "capture: …"); null: standard error and the log.
  std::function<void(const std::string&)> diagnostic;

  // Blocking (start-up runs it on the blocking pool): starts "omvi-playback"
  // and waits for its start report.
  std::function<Result<audio::playback::PlaybackHandle, std::string>(MutedFlag, VolumeCell,
                                                                     core::Sender<audio::playback::PlaybackState>)>
      start_playback;
  // Blocking: starts "omvi-tap" and waits up to 5 s for its report; the
  // value owns the thread (dropping it stops the tap).
  std::function<Result<std::shared_ptr<void>, std::string>(core::Sender<audio::tap::TapChunk>,
                                                           std::shared_ptr<audio::tap::TapStatus>)>
      start_tap;
  // Opens nothing before it returns (sources start in the background).
  std::function<CaptureStart(audio::capture::CaptureConfig)> start_capture;
  // Blocking: the microphone alone.
  std::function<CaptureStart(std::optional<std::string> mic_device, std::uint32_t rate_hz, std::size_t chunk)>
      start_mic_capture;
  // Starts "omvi-duck" on the receiving end; none when the thread cannot be made.
  std::function<std::optional<core::NamedThread>(core::Receiver<audio::ducking::DuckCommand>)> start_duck;
  // The detached task that keeps a "call" run's microphone level.
  std::function<boost::asio::awaitable<void>(audio::pipeline::CaptureFrames, std::weak_ptr<audio::check::LevelCell>)>
      track_level;
  // Blocking: opens a file run's source.
  std::function<Result<FileSource, std::string>(const std::string& path)> open_file_source;
  // The keyring holding a stored sign-in; null: only ULMAR_TRANSLATION_KEY counts.
  std::shared_ptr<account::CredentialStore> credentials;
  // The account credential's state; null: a stored sign-in answers signed out.
  std::shared_ptr<account::AccountState> account;
  TrackEvent track;
  // Opens one link to the translation service; null: the real translation
  // task on `runtime` with `clock`.
  std::function<translation::TranslationLink(translation::TranslationParams)> start_link;
};

// Writes a diagnostic line through the services (standard error by default).
void write_diagnostic(const SessionServices& services, const std::string& line);

}  // namespace omvi::session
