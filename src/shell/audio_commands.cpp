/*
 * Answers the pages' audio commands with JSON or a failure text. Commands that need sound fetch
 * AudioServices from managed state on every call and have an answer ready for when it is missing.
 * The two coroutines await their long work, and their shared pointer to the call keeps the
 * application reference and the arguments usable across each suspension.
 */
#include "shell/audio_commands.h"

#include "audio/capture/talk_device.h"
#include "audio/check/audio_check.h"
#include "audio/pipeline/capture_interface.h"
#include "audio/permissions/permission_state.h"
#include "shell/audio_services.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;
namespace perm = audio::permissions;

// Gives the page every field, with null for the versions, so it can read the status without
// checking which keys are there.
json omvi_mic_unavailable() {
  json out = json::object();
  out["available"] = false;
  out["installed"] = false;
  out["bundledVersion"] = nullptr;
  out["installedVersion"] = nullptr;
  out["updateAvailable"] = false;
  return out;
}

}  // namespace

CommandOutcome cmd_talk_device(CommandCall& call) {
  auto services = call.app.states().try_get<AudioServices>();
  // Without services a default TalkDevice goes through the same JSON conversion, so the page gets
  // the same kind of answer either way.
  const auto found = services ? audio::capture::talk_device(services->audio.get()) : audio::capture::TalkDevice{};
  return audio::capture::talk_device_json(found);
}

CommandOutcome cmd_permission_status(CommandCall& call) {
  auto services = call.app.states().try_get<AudioServices>();
  return perm::permission_status_json(perm::read_permission_states(services ? services->audio.get() : nullptr));
}

// No virtual microphone on this platform: the status says so without asking
// any device, and the two actions change nothing.
CommandOutcome cmd_omvi_mic_status(CommandCall&) { return omvi_mic_unavailable(); }
CommandOutcome cmd_omvi_mic_install(CommandCall&) { return failed(kOmviMicOnlyOnMac); }
CommandOutcome cmd_omvi_mic_uninstall(CommandCall&) { return failed(kOmviMicOnlyOnMac); }

// Runs the trial for one kind, then reads the states of both kinds afresh and returns those. A
// missing or non-string "kind" becomes an empty string and is left for run_trial to judge.
boost::asio::awaitable<CommandOutcome> cmd_request_permission(std::shared_ptr<const AsyncCommandCall> call) {
  auto services = call->app.states().try_get<AudioServices>();
  const auto it = call->args.find("kind");
  const std::string kind = it != call->args.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (!services || !services->permissions || !services->runtime) co_return failed(perm::kTrialStopped);
  auto trial = co_await services->permissions->run_trial(kind);
  if (!trial) co_return failed(std::move(trial).error());
  // A raw pointer is enough: `services` lives in the coroutine's frame and owns the audio system
  // until the blocking read is done.
  auto* audio = services->audio.get();
  auto status = co_await services->runtime->run_blocking([audio] { return perm::read_permission_states(audio); });
  // A trial that did not answer in time proved nothing about its kind.
  if (*trial == perm::TrialEnd::timed_out) {
    // Only the tried kind is overwritten. If a microphone trial times out, microphone becomes
    // unknown and system_audio keeps the value just read.
    if (perm::is_microphone_kind(kind))
      status.microphone = perm::PermissionState::unknown;
    else
      status.system_audio = perm::PermissionState::unknown;
  }
  // Comes after the override above, so a trial that timed out is reported as unknown too.
  if (services->track) {
    json props = json::object();
    props["permission"] = kind;
    props["result"] = perm::permission_state_text(perm::state_of_kind(status, kind));
    services->track("permission_asked", std::move(props));
  }
  co_return CommandOutcome(perm::permission_status_json(status));
}

boost::asio::awaitable<CommandOutcome> cmd_audio_check(std::shared_ptr<const AsyncCommandCall> call) {
  auto services = call->app.states().try_get<AudioServices>();
  const auto it = call->args.find("seconds");
  // Stays empty unless the page sent a whole number of zero or more: 7 gives 7, while -5, 2.5 and
  // "10" leave it empty. The second branch is for non-negative values that the JSON type holds as
  // signed.
  std::optional<std::uint64_t> seconds;
  if (it != call->args.end() && it->is_number_unsigned()) seconds = it->get<std::uint64_t>();
  else if (it != call->args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    seconds = static_cast<std::uint64_t>(it->get<std::int64_t>());
  // Without a sound server there is nothing to capture.
  if (!services || !services->audio || !services->runtime)
    co_return failed(
        audio::check::open_failure_text(audio::capture::CaptureError(audio::capture::CaptureErrorKind::NoInputDevice)));
  const audio::pipeline::CaptureServices capture = capture_services(*services);
  auto& app = call->app;
  audio::check::AudioCheckEnv env;
  env.start = audio::check::capture_starter(capture);
  // The result of emit is dropped, so a failed delivery to the pages doesn't end the check.
  env.emit = [&app](const core::Json& payload) { (void)app.emit(kEngineEvent, payload); };
  env.clock = services->clock;
  env.log = services->log;
  // The check is made outside the co_await: GCC 12 may destroy arguments
  // built inside one twice.
  auto check = audio::check::audio_check(std::move(env), seconds);
  auto done = co_await std::move(check);
  if (!done) co_return failed(std::move(done).error());
  co_return CommandOutcome(json(nullptr));
}

}  // namespace omvi::shell
