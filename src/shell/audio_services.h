// What the audio commands and the start-up audio work need, registered as
// managed state: the sound server, the process table, Omvi's file paths, the
// ducking gains shared with the system-audio tap, the "turned-down.json"
// record, the permission trial and the program descriptions of the session
// list (one cache for the process). Composed in app/; the runtime is set by
// run() before any command can run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "audio/ducking/turned_down_file.h"
#include "audio/permissions/permission_checker.h"
#include "audio/pipeline/capture_interface.h"
#include "audio/sessions/desktop_entries.h"
#include "audio/tap/duck_gains.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/runtime.h"

namespace omvi::shell {

struct AudioServices {
  std::shared_ptr<audio::device::AudioSystem> audio;                // null: no sound server
  std::shared_ptr<const audio::device::ProcessTable> processes;     // null: only Omvi's pid is Omvi
  std::optional<std::filesystem::path> data_dir;                    // "talk-default-input"
  std::shared_ptr<audio::tap::DuckGains> duck_gains;
  std::shared_ptr<audio::ducking::TurnedDownFile> turned_down;
  std::shared_ptr<audio::permissions::PermissionChecker> permissions;
  std::shared_ptr<audio::sessions::DescriptionCache> descriptions;
  // The analytics event sink ("permission_asked"); null until analytics lands.
  std::function<void(std::string event, core::Json properties)> track;
  core::Clock* clock = &core::steady_clock();
  core::LogSink* log = &core::null_log_sink();
  core::Runtime* runtime = nullptr;
};

// The services on the real devices: paths from `data_dir` and
// `local_data_dir` (none: no files), the real permission probe. `clock` and
// `log` must outlive them.
std::shared_ptr<AudioServices> make_audio_services(std::shared_ptr<audio::device::AudioSystem> audio,
                                                   std::shared_ptr<const audio::device::ProcessTable> processes,
                                                   std::optional<std::filesystem::path> data_dir,
                                                   std::optional<std::filesystem::path> local_data_dir,
                                                   core::Clock& clock, core::LogSink& log);

// What a capture is built on: the services' runtime, sound server, process
// table, clock and log. Any thread.
audio::pipeline::CaptureServices capture_services(const AudioServices& services);

// The start-up audio work of setup, each on its own thread so that the main
// thread never waits on the sound server: the default-microphone repair
// ("omvi-mic-repair") and the restore of "turned-down.json" ("omvi-duck").
// Joined at shut-down (each server call is bounded).
struct StartupAudioWork {
  core::NamedThread repair;
  core::NamedThread restore;
  void join();
};

// Main thread, from setup: step 1, the repair of the default microphone.
void start_microphone_repair(StartupAudioWork& work, const std::shared_ptr<AudioServices>& services);
// Main thread, from setup: step 9, the restore of lowered volumes when
// "turned-down.json" reads and parses.
void start_volume_restore(StartupAudioWork& work, const std::shared_ptr<AudioServices>& services);

// Both of the above.
std::shared_ptr<StartupAudioWork> start_startup_audio_work(const std::shared_ptr<AudioServices>& services);

}  // namespace omvi::shell
