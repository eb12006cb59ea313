/*
 * Takes the program from its command line to its exit code. run() builds the context, turns it and
 * the platform parts into a desktop configuration, makes the desktop and fills its state registry
 * before entering the event loop. Setup steps and event handlers get no services passed in; they
 * look them up in that registry by type, and an optional one that is absent usually just switches
 * its feature off. After the loop, threads and tasks that use the desktop are stopped first, then
 * the states and the desktop itself are dropped.
 */
#include "shell/app_run.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <optional>
#include <stop_token>
#include <thread>

#include "account/account_state.h"
#include "analytics/analytics.h"
#include "core/named_thread.h"
#include "core/runtime.h"
#include "shell/account_plan.h"
#include "shell/command_dispatcher.h"
#include "shell/analytics_commands.h"
#include "shell/command_table.h"
#include "shell/hover_tracker.h"
#include "shell/managed_states.h"
#include "shell/session_commands.h"
#include "shell/shell_flags.h"
#include "shell/tray.h"
#include "shell/update_commands.h"

namespace omvi::shell {
namespace {

// The thread creation error text spells out "8MiB" by hand, so it has to change along with this
// value.
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kWorkerThreads = 2;
constexpr int kBlockingThreads = 4;
constexpr std::chrono::milliseconds kRuntimeShutdownGrace{2000};
// The run's own stop waits at most 10 s for its task; the restore of
// lowered volumes may take up to 3 s more.
constexpr std::chrono::seconds kQuitRunStopWait{15};

// Lives on the stack of build_context_on_big_stack. The new thread writes it and the creator reads
// it only after the join, so it needs no lock. An empty context means the build failed and `error`
// says why.
struct ContextJob {
  std::optional<AppContext> context;
  std::string error;
};

// Turns every C++ exception from the build into text in the job, because an exception that leaves
// a thread's function would terminate the process.
void* context_build_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  core::set_current_thread_name("omvi-context");
  try {
    job->context = enter_generated_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

// Only the first argument counts: {"--permission-status", "x"} matches, {"x",
// "--permission-status"} does not.
bool is_permission_status_call(std::span<const std::string> args) {
  return !args.empty() && args[0] == kPermissionStatusSwitch;
}

int process_entry(int argc, char** argv, const std::function<int()>& run_program) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program path. With no further arguments the list is empty and the
  // program runs normally.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (is_permission_status_call(args)) return 0;
  return run_program();
}

// Uses pthreads directly because std::thread has no way to ask for a stack size.
Result<AppContext, std::string> build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_build_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno, so strerror is given rc.
  if (rc != 0) return unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Must come before anything reads `job` and before this function returns, since the thread
  // writes into this stack frame.
  pthread_join(thread, nullptr);
  if (!job.context) return unexpected("creating the generated application context failed: " + job.error);
  return std::move(*job.context);
}

// Has to run before the setup steps: step_tab_hint, for one, fetches ShellFlags with get and has
// no branch for its absence. On Linux /proc/self/exe links to the running binary, which is how the
// install layout is found wherever the program was started from.
void register_states(desktop::StateRegistry& states, core::LogSink& log) {
  states.manage(std::make_shared<AppState>());
  states.manage(std::make_shared<RegisteredShortcut>());
  states.manage(std::make_shared<Watch>());
  states.manage(std::make_shared<DubState>());
  states.manage(std::make_shared<Updates>(std::chrono::system_clock::now(), updates::updater_config_from_build(),
                                          updates::find_install_layout("/proc/self/exe"), log));
  states.manage(std::make_shared<session::TalkState>());
  states.manage(std::make_shared<MyVoice>());
  states.manage(std::make_shared<ShellFlags>());
}

void on_second_instance(desktop::Desktop& app, std::vector<std::string>, std::string) { show_main_window(app); }

void on_global_shortcut(desktop::Desktop& app, const desktop::Accelerator&, desktop::ShortcutState state) {
  // One key stroke brings a press and a release; acting on both would toggle twice.
  if (state != desktop::ShortcutState::pressed) return;
  (void)app.emit("app://toggle", nullptr);
}

// Handles two cases. When "player" is destroyed, the dub's media and job are let go, each under
// its own mutex and never with both held. A close request for "main" is turned into hiding it, so
// the window still exists and can be shown again.
void on_window_event(desktop::Desktop& app, desktop::WindowEvent& event) {
  if (event.kind == desktop::WindowEventKind::destroyed && event.label == "player") {
    auto dub = app.states().try_get<DubState>();
    if (!dub) return;
    {
      std::lock_guard lock(dub->media_mutex);
      dub->media.reset();
    }
    std::shared_ptr<DubJobHandle> job;
    {
      std::lock_guard lock(dub->job_mutex);
      // The job is moved out under the lock and stopped after it is released, so a slow stop
      // doesn't hold job_mutex. A second event finds a null job and does nothing.
      job = std::move(dub->job);
    }
    if (job) {
      auto services = app.states().try_get<CommandServices>();
      // stop_and_wait blocks until the job ends, so it goes to the runner and not on the main
      // thread. The lambda's copy of the pointer keeps the job alive until then.
      if (!services || !services->runner || !services->runner->spawn("dub stop", [job] { job->stop_and_wait(); })) {
        // No runtime left (the program is ending): the job is released with the process.
      }
    }
    return;
  }
  if (event.kind == desktop::WindowEventKind::close_requested && event.label == "main") {
    event.prevent_close = true;
    (void)app.hide("main");
  }
}

void on_page_notification(desktop::Desktop& app, std::string_view label, desktop::PageNotification note) {
  auto notifier = app.states().try_get<desktop::Notifier>();
  auto services = app.states().try_get<CommandServices>();
  const core::Logger log(app_log(app), "notify");
  if (!notifier || !services || !services->runner) {
    log.warn("a notification of the " + std::string(label) + " window was dropped: no notifier");
    return;
  }
  // The task runs after this handler has returned, so it owns all it uses: the label is copied out
  // of its string_view and the note is moved in. The log is held by pointer because it outlives
  // run().
  auto show = [notifier, note = std::move(note), sink = &app_log(app), window = std::string(label)] {
    if (auto shown = notifier->notify(note.title, note.body); !shown)
      core::Logger(*sink, "notify").warn("a notification of the " + window + " window was not shown: " + shown.error());
  };
  if (!services->runner->spawn("page notification", std::move(show)))
    log.warn("a notification of the " + std::string(label) + " window was dropped: the program is ending");
}

namespace {

Result<void, std::string> step_default_microphone(desktop::Desktop& app) {
  // Off the main thread: the sound server may be slow to answer.
  auto work = std::make_shared<StartupAudioWork>();
  // Registered even when there is no audio, and before any thread starts, so the lowered volumes
  // step and the shutdown in run() can find it.
  app.states().manage(work);
  if (auto audio = app.states().try_get<AudioServices>()) start_microphone_repair(*work, audio);
  return {};
}

Result<void, std::string> step_tray(desktop::Desktop& app) { return build_tray(app); }

Result<void, std::string> step_analytics(desktop::Desktop& app) {
  // "analytics.json" read and rewritten, the record published; the start
  // events follow once the stored user is read off this thread.
  start_analytics(app);
  return {};
}

Result<void, std::string> step_update_task(desktop::Desktop& app) {
  // On the runtime; nothing waits for it.
  start_update_task(app);
  return {};
}

Result<void, std::string> step_tab_hint(desktop::Desktop& app) {
  if (auto path = tab_hint_path(app)) {
    std::error_code ec;
    // The file's existence is the whole signal. With the error_code overload a path that can't be
    // checked counts as missing and does not throw, so the hint isn't pending.
    if (std::filesystem::exists(*path, ec)) app.states().get<ShellFlags>().tab_hint_pending = true;
  }
  return {};
}

Result<void, std::string> step_hover_tracker(desktop::Desktop& app) {
  try {
    auto tracker = std::make_shared<HoverTracker>();
    tracker->thread = start_hover_tracker(app, app_clock(app), app_log(app));
    // Registered only once the thread has started. If starting it throws, no tracker is in the
    // registry and stop_setup_threads has nothing to join.
    app.states().manage(tracker);
  } catch (const std::system_error&) {
    // No hover tracking in this run.
  }
  return {};
}

Result<void, std::string> step_lowered_volumes(desktop::Desktop& app) {
  // Relies on the default microphone step having registered StartupAudioWork; if this step ran
  // earlier it would find none and restore nothing.
  auto work = app.states().try_get<StartupAudioWork>();
  auto audio = app.states().try_get<AudioServices>();
  if (work && audio) start_volume_restore(*work, audio);
  return {};
}

Result<void, std::string> step_overlays(desktop::Desktop& app) {
  // The small windows never take the keyboard focus away from the user's program.
  for (const char* label : {"prompt", "captions", "badge", "tab"})
    if (app.has_window(label)) (void)app.set_focusable(label, false);
  return {};
}

// Unlike the hover tracker, a failure here ends setup. The configured windows start hidden, so
// without this thread a main page that never reports ready could leave the user with nothing on
// screen.
Result<void, std::string> step_startup_fallback(desktop::Desktop& app) {
  auto fallback = std::make_shared<StartupFallback>();
  core::Clock* clock = &app_clock(app);
  // Counted from setup, not from whenever the thread gets going.
  const auto deadline = clock->now() + kStartupFallbackDelay;
  try {
    fallback->thread = core::NamedThread("omvi-startup", [&app, clock, deadline](std::stop_token stop) {
      // The sleep takes the stop token, so a shutdown within the five seconds needn't wait them
      // out. A false result ends the thread without showing the window.
      if (!clock->sleep_until(deadline, stop)) return;
      if (app.states().get<ShellFlags>().ready_seen) return;
      // Windows belong to the main thread, so this thread only posts the work there.
      app.post([&app] { startup_fallback(app); });
    });
  } catch (const std::system_error& e) {
    return unexpected(std::string("couldn't start the start-up fallback: ") + e.what());
  }
  app.states().manage(fallback);
  return {};
}

constexpr SetupStep kSetupSteps[] = {
    {"default microphone", step_default_microphone},
    {"tray", step_tray},
    {"analytics", step_analytics},
    {"update task", step_update_task},
    {"tab hint", step_tab_hint},
    {"hover tracker", step_hover_tracker},
    {"lowered volumes", step_lowered_volumes},
    {"overlays", step_overlays},
    {"start-up fallback", step_startup_fallback},
};

}  // namespace

std::span<const SetupStep> setup_steps() { return kSetupSteps; }

// Runs the steps in table order and returns the first error as it is; steps that already ran are
// not undone here.
Result<void, std::string> setup_app(desktop::Desktop& app) {
  for (const auto& step : setup_steps())
    if (auto done = step.run(app); !done) return done;
  return {};
}

// Each thread is asked to stop before it is joined; a join alone would wait until the thread ended
// by itself. A missing state means its step never got that far.
void stop_setup_threads(desktop::Desktop& app) {
  if (auto fallback = app.states().try_get<StartupFallback>()) {
    fallback->thread.request_stop();
    if (fallback->thread.joinable()) fallback->thread.join();
  }
  if (auto hover = app.states().try_get<HoverTracker>()) {
    hover->thread.request_stop();
    if (hover->thread.joinable()) hover->thread.join();
  }
}

// Returns kExitBuildFailed when the context or the desktop can't be made, and leaves *restart
// untouched in both cases. Otherwise it returns the event loop's code.
int run(Platform platform, std::vector<std::string> args, bool* restart) {
  auto context = build_context_on_big_stack();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return kExitBuildFailed;
  }

  desktop::DesktopConfig config;
  config.identifier = context->identifier;
  config.product_name = context->product_name;
  config.version = context->version;
  config.windows = context->windows;
  config.assets = platform.assets;
  config.page_origin = platform.page_origin;
  config.autostart = platform.autostart;
  config.icon_png = std::move(platform.icon_png);
  config.args = std::move(args);
  config.log = platform.log;
  // Plugins, in order: single instance; dialogs, notifications, the updater
  // and start at login come with their own work; the global shortcut.
  config.on_second_instance = on_second_instance;
  config.on_global_shortcut = on_global_shortcut;
  config.setup = setup_app;
  config.on_window_event = on_window_event;
  config.on_page_notification = on_page_notification;
  config.on_command = dispatch_command;
  // The lambda owns a copy of the capability, so the desktop's permission check doesn't depend on
  // the local context.
  config.allow = [capability = context->capability](std::string_view label, std::string_view permission) {
    return capability.allows(label, permission);
  };

  auto app = platform.make_desktop(std::move(config));
  if (!app) {
    std::fprintf(stderr, "error while building %s: no desktop\n", context->product_name.c_str());
    return kExitBuildFailed;
  }
  register_states(app->states(), *platform.log);
  const core::Logger log(*platform.log, "app");
  log.info(context->product_name + " " + context->version + " starting");
  // Two workers run the coroutines. Calls that wait on something slow belong on the four blocking
  // threads, or they would hold up the coroutines.
  core::Runtime runtime(*platform.log, {.num_workers = kWorkerThreads, .num_blocking = kBlockingThreads});
  std::shared_ptr<TaskRunner> runner = make_runtime_task_runner(runtime);
  app->states().manage(std::make_shared<CommandServices>(
      CommandServices{runner, platform.credentials, platform.list_mics}));
  // The clock and the log belong to the caller, so the registry gets a shared pointer to a raw
  // pointer: clearing the states frees the pointer, not the object.
  app->states().manage(std::make_shared<core::Clock*>(platform.clock));
  app->states().manage(std::make_shared<core::LogSink*>(platform.log));
  // A null part is not registered, so a later try_get finds nothing and the feature counts as
  // absent.
  if (platform.tray) app->states().manage(platform.tray);
  if (platform.notifier) app->states().manage(platform.notifier);
  // The analytics record (started by the setup hook) with its sender thread.
  auto usage = std::make_shared<analytics::Analytics>(analytics::analytics_config_from_build(), *platform.log);
  app->states().manage(usage);
  if (platform.audio) {
    // make_audio_services leaves runtime and track unset; they are filled in here, before the
    // event loop can bring in a command that needs them. The callback holds analytics weakly, so
    // it doesn't extend its life, and an event that comes after it is gone is dropped.
    platform.audio->runtime = &runtime;
    // "permission_asked" goes out like every other event.
    platform.audio->track = [weak = std::weak_ptr<analytics::Analytics>(usage)](std::string event, core::Json props) {
      if (auto a = weak.lock()) a->track(event, props);
    };
    app->states().manage(platform.audio);
  }
  // Stays null without a credential store, and the session services below then carry no account.
  std::shared_ptr<account::AccountState> account_state;
  if (platform.credentials) {
    // The account's process-wide state, with the analytics identity and the
    // plan fetch.
    auto account = std::make_shared<account::AccountState>(platform.credentials, runtime, *platform.log);
    account->clock = platform.clock;
    account->analytics = usage;
    account->fetch_plan = make_plan_fetcher(runtime, *platform.clock);
    app->states().manage(account);
    account_state = account;
  }
  // The live run's services: the platform's factories with the runtime, the
  // analytics sender, the keyring and the account.
  auto session = platform.session ? platform.session : std::make_shared<session::SessionServices>();
  session->runtime = &runtime;
  session->clock = platform.clock;
  session->log = platform.log;
  session->credentials = platform.credentials;
  session->account = account_state;
  session->track = [weak = std::weak_ptr<analytics::Analytics>(usage)](const std::string& event, core::Json props) {
    if (auto a = weak.lock()) a->track(event, props);
  };
  app->states().manage(session);

  const int code = app->run();
  log.info("event loop ended with code " + std::to_string(code) + (app->restart_requested() ? ", restarting" : ""));

  // Shut down in order: stop the start-up thread and the runtime (its tasks
  // may still answer pages or post to the main thread), then drop the states
  // and the desktop, so nothing runs when static destructors do.
  stop_setup_threads(*app);
  // No stop is requested: the two start-up audio threads ignore their stop token, so this waits
  // until the repair and the restore have finished.
  if (auto audio_work = app->states().try_get<StartupAudioWork>()) audio_work->join();
  // A live run ends as a stop would end it (its volumes restored, its
  // threads joined) before the runtime goes.
  {
    desktop::Desktop* desk = app.get();
    // The desktop is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, a temporary that is gone once
    // this statement ends.
    auto stop = runtime.spawn("quit run", [](desktop::Desktop* d) -> boost::asio::awaitable<void> {
      auto state = d->states().try_get<AppState>();
      if (!state) co_return;
      // Awaiting the lock lets its current holder finish first, and the guard keeps it held for
      // the whole stop.
      auto start_guard = co_await state->start_lock.lock();
      co_await stop_live_run(*d);
    }(desk));
    (void)stop.join_for(kQuitRunStopWait);
  }
  runner->shut_down();
  if (auto updates = app->states().try_get<Updates>()) updates->shut_down();
  // The runtime's own warnings name what did not end in time.
  if (runtime.shutdown(kRuntimeShutdownGrace)) {
    log.info("runtime shutdown: everything ended within the grace");
  } else {
    log.warn("runtime shutdown: not everything ended within the grace");
  }
  // Has to be read before app.reset() below destroys the desktop.
  if (restart) *restart = app->restart_requested();
  // Cleared while the desktop still exists, because the registry is part of it and states such as
  // the setup threads refer to it.
  app->states().clear();
  app.reset();
  return code;
}

}  // namespace omvi::shell
