// The program's entry and life: the command-line switch, assembling the
// desktop application (plugins, managed states, handlers, context) and the
// handlers of a second start, the global shortcut and window events.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <chrono>
#include <vector>

#include "account/credential_store.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/result.h"
#include "desktop/desktop.h"
#include "desktop/seams.h"
#include "shell/app_context.h"
#include "session/session_services.h"
#include "shell/audio_services.h"
#include "shell/main_windows.h"

namespace omvi::shell {

inline constexpr std::string_view kPermissionStatusSwitch = "--permission-status";
inline constexpr int kExitBuildFailed = 101;

// True when the first argument after the program path is exactly the switch.
bool is_permission_status_call(std::span<const std::string> args_without_program);

// The platform parts the program is built from (composed in app/).
struct Platform {
  std::function<std::unique_ptr<desktop::Desktop>(desktop::DesktopConfig)> make_desktop;
  std::shared_ptr<const desktop::AssetSource> assets;
  // Empty: the pages come from `assets`; else the development server's origin.
  std::string page_origin;
  // The windows' icon (PNG bytes); empty: none.
  std::vector<unsigned char> icon_png;
  // Start at login (the page commands autostart.*); null: not available.
  std::shared_ptr<desktop::Autostart> autostart;
  std::shared_ptr<account::CredentialStore> credentials;
  std::function<std::vector<std::string>()> list_mics;
  // The audio commands' and start-up audio work's services; null: none.
  std::shared_ptr<AudioServices> audio;
  // The tray icon and menu (built by the setup hook) and desktop
  // notifications; null: none in this run.
  std::shared_ptr<desktop::Tray> tray;
  std::shared_ptr<desktop::Notifier> notifier;
  // The live run's neighbours; null: a run has no playback, capture or file
  // source. run() sets its runtime, clock, log, analytics and account.
  std::shared_ptr<session::SessionServices> session;
  core::Clock* clock = &core::steady_clock();
  // The program's log; must outlive run().
  core::LogSink* log = &core::null_log_sink();
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Errors: "unable to create thread with 8MiB stack: ..." or a failed build.
Result<AppContext, std::string> build_context_on_big_stack();

// Runs the program until its event loop ends and returns the exit code. Every
// thread it started has been joined when it returns. `restart` is set when the
// program asked to be started again.
int run(Platform platform, std::vector<std::string> args, bool* restart = nullptr);

// Main thread. With "--permission-status" first, returns 0 at once (nothing
// of the desktop is touched); otherwise returns `run_program()`.
int process_entry(int argc, char** argv, const std::function<int()>& run_program);

// ---- handlers installed by run (main thread)
void on_second_instance(desktop::Desktop& app, std::vector<std::string> args, std::string cwd);
void on_global_shortcut(desktop::Desktop& app, const desktop::Accelerator& shortcut, desktop::ShortcutState state);
void on_window_event(desktop::Desktop& app, desktop::WindowEvent& event);
// A page's web Notification, shown by the managed desktop::Notifier on the
// command runner (the notification server is never waited for on the main
// thread). Without a notifier or a runner it is dropped; a failure is logged.
void on_page_notification(desktop::Desktop& app, std::string_view label, desktop::PageNotification note);
Result<void, std::string> setup_app(desktop::Desktop& app);

// The thread that shows the main window a few seconds after start unless the
// main page said it is ready first. Joined at shut-down.
struct StartupFallback {
  core::NamedThread thread;
};
inline constexpr std::chrono::seconds kStartupFallbackDelay{5};

// One step of the setup hook. A step's error ends setup: no later step runs.
struct SetupStep {
  std::string_view name;
  Result<void, std::string> (*run)(desktop::Desktop& app);
};
// The steps in their order. The call watcher and window follower threads
// (steps 5 and 6) join the list with call watching.
std::span<const SetupStep> setup_steps();

// Stops and joins the threads setup started that use the application (the
// start-up fallback, the hover tracker). Any thread but the main one's loop.
void stop_setup_threads(desktop::Desktop& app);

// Registers the seven managed states in their order, then the shell's own.
// Updates finds the install folder from the running program's path.
void register_states(desktop::StateRegistry& states, core::LogSink& log = core::null_log_sink());

}  // namespace omvi::shell
