// Omvi's entry: the one command-line switch, then the program. Everything the
// program started is stopped and joined before main returns, and the process
// then ends without running static destructors, so none can race a thread
// that a library left behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/mic_selection.h"
#include "core/app_paths.h"
#include "core/file_io.h"
#include "core/build_info.h"
#include "core/program_log.h"
#include "core/stderr_log_sink.h"
#include "platform/gtk/app_indicator_tray.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/libnotify_notifier.h"
#include "platform/gtk/tray_icon.h"
#include "platform/gtk/xdg_autostart.h"
#include "platform/proc/proc_process_table.h"
#include "platform/pulse/pulse_audio_system.h"
#include "platform/secret/secret_credential_store.h"
#include "shell/app_context.h"
#include "shell/app_run.h"
#include "shell/live_run_services.h"
#include "updates/install_layout.h"
#include "omvi_web_pack_files/embedded.h"
#include "web_assets/web_pack.h"

int main(int argc, char** argv) {
  omvi::platform::gtk::hold_ending_signals();
  // Before any thread: ONNX Runtime reads it when its first environment is made.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const int code = omvi::shell::process_entry(argc, argv, [&] {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // The program's log: "omvi.log" in the data directory, and stderr when it is
    // a terminal. Without a home directory only stderr is left.
    std::optional<omvi::core::ProgramLog> program_log;
    omvi::core::StderrLogSink stderr_only;
    omvi::core::LogSink* log = &stderr_only;
    if (auto paths = omvi::core::app_paths()) {
      program_log.emplace(paths->data_dir);
      log = &program_log->sink();
      // What a kill in the middle of a state file's replacement left behind.
      for (const auto& dir : {paths->config_dir, paths->data_dir, paths->local_data_dir}) {
        if (const auto n = omvi::core::remove_stale_temporaries(dir))
          log->write(omvi::core::LogLevel::info, "app", "removed " + std::to_string(n) + " stale temporary files in " +
                                                            dir.string());
      }
    } else {
      log->write(omvi::core::LogLevel::warn, "app", "no log file: " + paths.error());
    }
    omvi::shell::Platform platform;
    platform.log = log;
    platform.make_desktop = omvi::platform::gtk::make_gtk_desktop;
    platform.tray = omvi::platform::gtk::make_app_indicator_tray(
        std::string(omvi::core::kAppIdentifier), omvi::platform::gtk::tray_icon_png(), *log, *platform.clock);
    platform.notifier = omvi::platform::gtk::make_libnotify_notifier(std::string(omvi::core::kProductName));
    // The pages built into the program; a pack that does not read (a broken
    // build) leaves the windows without pages, and the log says why.
    if (auto pages = omvi::web_assets::PackAssetSource::open(omvi::web::embedded::pack())) {
      // The windows' icon is the pages' program icon.
      if (auto icon = pages->hashed_file("128x128@2x.png")) platform.icon_png = std::move(icon->bytes);
      platform.assets = std::make_shared<omvi::web_assets::PackAssetSource>(std::move(*pages));
    } else {
      log->write(omvi::core::LogLevel::error, "app", "embedded web pages: " + pages.error());
    }
#ifdef OMVI_WEB_DEV_ORIGIN
    // A development build: the pages come from the web development server.
    platform.page_origin = OMVI_WEB_DEV_ORIGIN;
#endif
    // Start at login: an XDG autostart entry that runs this program (through
    // <root>/current when installed in versions, so an update keeps it valid).
    {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec)
        platform.autostart = std::make_shared<omvi::platform::gtk::XdgAutostart>(
            omvi::platform::gtk::XdgAutostart::default_dir(), std::string(omvi::core::kAppIdentifier),
            std::string(omvi::core::kProductName), omvi::updates::restart_path(exe));
      else
        log->write(omvi::core::LogLevel::warn, "app", "start at login unavailable: " + ec.message());
    }
    platform.credentials = omvi::platform::secret::make_secret_credential_store(std::string(omvi::core::kAppIdentifier));
    // One connection to the sound server for the whole program; it connects on
    // first use, so a missing server only makes the microphone list empty.
    std::shared_ptr<omvi::audio::device::AudioSystem> audio;
    omvi::platform::pulse::PulseOptions pulse;
    pulse.require_connection = false;
    if (auto system = omvi::platform::pulse::connect_pulse_audio(pulse, *log)) audio = *system;
    platform.list_mics = [audio] { return omvi::audio::capture::list_mics(audio.get()); };
    std::optional<std::filesystem::path> data_dir, local_data_dir;
    if (auto paths = omvi::core::app_paths()) {
      data_dir = paths->data_dir;
      local_data_dir = paths->local_data_dir;
    }
    std::shared_ptr<omvi::audio::device::ProcessTable> processes = omvi::platform::proc::make_proc_process_table();
    platform.audio =
        omvi::shell::make_audio_services(audio, processes, data_dir, local_data_dir, *platform.clock, *log);
    platform.session = omvi::shell::make_session_services(platform.audio, processes);
    bool restart = false;
    const int exit_code = omvi::shell::run(std::move(platform), args, &restart);
    if (program_log) program_log->flush();
    if (restart) {
      std::fflush(nullptr);
      // Through <root>/current when installed that way: after an update it
      // names the new version, while /proc/self/exe still names the old tree.
      const std::string again = omvi::updates::restart_path("/proc/self/exe").string();
      ::execv(again.c_str(), argv);
      std::perror("omvi: restart failed");
    }
    return exit_code;
  });
  std::fflush(nullptr);
  std::_Exit(code);
}
