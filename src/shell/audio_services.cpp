/*
 * Puts together the shared audio parts and runs two repairs at start: the default microphone and
 * volumes left lowered. The services come out of make_audio_services without a runtime, which
 * run() adds before commands use them. Each repair has its own thread in StartupAudioWork, which
 * the owner joins at shutdown. The threads hold shared pointers to what they use, not to
 * AudioServices itself.
 */
#include "shell/audio_services.h"

#include "audio/device/default_mic_repair.h"
#include "audio/ducking/ducking_loop.h"
#include "audio/permissions/permission_probe.h"

namespace omvi::shell {

// The clock and the log are kept as plain pointers, so both must outlive the returned services.
std::shared_ptr<AudioServices> make_audio_services(std::shared_ptr<audio::device::AudioSystem> audio,
                                                   std::shared_ptr<const audio::device::ProcessTable> processes,
                                                   std::optional<std::filesystem::path> data_dir,
                                                   std::optional<std::filesystem::path> local_data_dir,
                                                   core::Clock& clock, core::LogSink& log) {
  auto s = std::make_shared<AudioServices>();
  s->audio = std::move(audio);
  s->processes = std::move(processes);
  s->data_dir = std::move(data_dir);
  s->duck_gains = std::make_shared<audio::tap::DuckGains>(clock);
  s->turned_down = std::make_shared<audio::ducking::TurnedDownFile>(audio::ducking::turned_down_path(local_data_dir));
  s->descriptions = std::make_shared<audio::sessions::DescriptionCache>();
  // Built from the members because the parameters were moved from above. The probe captures this
  // copy and not `s`: the services own the checker, which holds the probe, so capturing `s` would
  // make a cycle that is never freed.
  audio::permissions::ProbeDevices devices{s->audio, s->processes, &clock, &log};
  s->permissions = std::make_shared<audio::permissions::PermissionChecker>(
      [devices](const std::string& kind) { return audio::permissions::audio_permission_probe(kind, devices); }, clock,
      log);
  s->clock = &clock;
  s->log = &log;
  return s;
}

audio::pipeline::CaptureServices capture_services(const AudioServices& services) {
  audio::pipeline::CaptureServices c;
  // Null until run() has set it; cmd_audio_check tests for that before it calls this.
  c.runtime = services.runtime;
  c.audio = services.audio;
  c.processes = services.processes;
  c.clock = services.clock;
  c.log = services.log;
  return c;
}

// Asks neither thread to stop, only waits. A thread that was never started isn't joinable and is
// skipped.
void StartupAudioWork::join() {
  if (repair.joinable()) repair.join();
  if (restore.joinable()) restore.join();
}

void start_microphone_repair(StartupAudioWork& work, const std::shared_ptr<AudioServices>& services) {
  if (!services || !services->audio) return;
  // Step 1 of setup: put the default microphone back from a virtual one.
  work.repair = core::NamedThread(
      "omvi-mic-repair",
      [audio = services->audio, dir = audio::device::talk_default_input_dir(services->data_dir)](std::stop_token) {
        audio::device::repair_default_microphone(*audio, dir);
      },
      *services->log);
}

// Three outcomes: a read error leaves the file alone and logs a warning, no entries means nothing
// to do, and entries are restored on their own thread.
void start_volume_restore(StartupAudioWork& work, const std::shared_ptr<AudioServices>& services) {
  if (!services || !services->audio || !services->turned_down) return;
  core::LogSink& log = *services->log;
  const core::Logger logger(log, "audio");
  // Step 9: volumes a run left lowered (crash, kill) go back.
  auto entries = services->turned_down->read();
  if (!entries) {
    logger.warn("turned-down.json left as it is: " + entries.error());
  } else if (*entries) {
    // Done on the calling thread, before the restore thread exists and before the entries are
    // moved into its lambda.
    services->turned_down->begin_restore(**entries);
    audio::ducking::DuckingContext context{services->audio, services->processes, services->duck_gains,
                                           services->turned_down};
    work.restore = core::NamedThread(
        "omvi-duck",
        [entries = std::move(**entries), context](std::stop_token) mutable {
          audio::ducking::restore_turned_down(std::move(entries), std::move(context));
        },
        log);
  }
}

// Does both repairs in one call, without the setup hook. With null services the result holds no
// threads, and joining it returns at once.
std::shared_ptr<StartupAudioWork> start_startup_audio_work(const std::shared_ptr<AudioServices>& services) {
  auto work = std::make_shared<StartupAudioWork>();
  start_microphone_repair(*work, services);
  start_volume_restore(*work, services);
  return work;
}

}  // namespace omvi::shell
