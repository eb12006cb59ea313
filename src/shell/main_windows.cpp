/*
 * Decides which of the main window, intro and tab is on screen, and serves the commands of the
 * main and intro pages. cmd_app_ready begins with either the main window or the intro;
 * cmd_finish_intro later ends the intro and brings up the tab with the main window or the panel.
 * open_intro_window stores the current play in ShellFlags and also sends it as an event, so the
 * page can learn of it either way.
 */
#include "shell/main_windows.h"

#include <cstdlib>
#include <system_error>

#include "core/build_info.h"
#include "core/file_io.h"
#include "desktop/preferred_languages.h"
#include "shell/docking.h"
#include "shell/glass.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;

constexpr std::string_view kHttps = "https://";

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

desktop::Json intro_play_json(const IntroPlay& play) {
  json out = json::object();
  out["id"] = play.id;
  out["lang"] = play.lang;
  out["onboarding"] = play.onboarding;
  return out;
}

std::vector<std::string> system_languages(const std::function<std::optional<std::string>(const char*)>& env) {
  return desktop::preferred_languages(env);
}

desktop::LogicalPosition intro_compact_position(const desktop::PhysicalRect& wa, double scale) {
  // A scale that is not positive counts as 1. A 3840 × 2080 area at (0, 0) with scale 2 is 1920 ×
  // 1040 logical pixels, which gives ((1920 - 540) / 2, (1040 - 640) / 2) = (690, 200).
  const double s = scale > 0 ? scale : 1.0;
  return {wa.x / s + (wa.width / s - kIntroCompactWidth) / 2, wa.y / s + (wa.height / s - kIntroCompactHeight) / 2};
}

void show_main_window(desktop::Desktop& app) {
  if (app.has_window("intro")) {
    auto visible = app.is_visible("intro");
    if (visible && *visible) {
      (void)app.unminimize("intro");
      (void)app.focus("intro");
      return;
    }
  }
  if (app.has_window("main")) {
    (void)app.unminimize("main");
    (void)app.show("main");
    (void)app.focus("main");
  }
  set_tab_shown(app, true);
}

void set_tab_shown(desktop::Desktop& app, bool shown) {
  auto& flags = app.states().get<ShellFlags>();
  // exchange makes the check and the change one step, so of two threads asking for the same new
  // state only one starts the fade.
  if (flags.tab_shown.exchange(shown) == shown) return;
  // The tab is faded here, not hidden, so while faded out it must let clicks through to what lies
  // beneath.
  if (app.has_window("tab")) {
    (void)app.set_ignore_cursor_events("tab", !shown);
    shown ? fade_glass(app, "tab", 1, 0.18) : fade_glass(app, "tab", 0, 0.24);
  }
  (void)app.emit_to("tab", "tab://shown", shown);
}

void show_tab_window(desktop::Desktop& app) {
  if (!app.has_window("tab")) return;
  dock_tab(app);
  (void)app.show("tab");
}

Result<void, std::string> open_intro_window(desktop::Desktop& app, const std::string& lang, bool onboarding) {
  if (!app.has_window("intro")) {
    show_main_window(app);
    return {};
  }
  std::optional<desktop::Monitor> monitor;
  if (app.has_window("main"))
    if (auto m = app.current_monitor("main")) monitor = *m;
  // The primary monitor stands in when the main window's is unknown. With neither, the intro opens
  // at the position and size it has.
  if (!monitor) {
    auto primary = app.primary_monitor();
    if (!primary) return unexpected(primary.error());
    monitor = *primary;
  }
  if (monitor) {
    const auto& b = monitor->bounds;
    if (auto moved = app.set_position("intro", {b.x, b.y}); !moved) return unexpected(moved.error());
    // The position is in physical pixels but the size in logical ones: 2560 × 1440 at scale 1.25
    // becomes 2048 × 1152.
    const double s = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    if (auto sized = app.set_size("intro", {b.width / s, b.height / s}); !sized) return unexpected(sized.error());
  }
  if (auto r = app.show("intro"); !r) return unexpected(r.error());
  if (auto r = app.set_always_on_top("intro", true); !r) return unexpected(r.error());
  if (auto r = app.focus("intro"); !r) return unexpected(r.error());
  auto& flags = app.states().get<ShellFlags>();
  // Each play takes the next id. It is stored before the event goes out, so a page that was not
  // yet listening can still fetch it with cmd_intro_request.
  const IntroPlay play{flags.intro_counter.fetch_add(1), lang, onboarding};
  flags.pending_intro.set(play);
  (void)app.emit_to("intro", "intro://play", intro_play_json(play));
  return {};
}

void startup_fallback(desktop::Desktop& app) {
  if (!app.states().get<ShellFlags>().ready_seen) show_main_window(app);
}

// ---- commands

CommandOutcome cmd_system_languages(CommandCall&) {
  json out = json::array();
  for (auto& tag : system_languages(process_env)) out.push_back(std::move(tag));
  return out;
}

CommandOutcome cmd_app_ready(CommandCall& call) {
  auto& app = call.app;
  // Set before any window opens, so startup_fallback does not bring up the main window while the
  // intro plays.
  app.states().get<ShellFlags>().ready_seen = true;
  const bool intro = call.args["intro"].get<bool>();
  const bool skip = process_env("OMVI_SKIP_ONBOARDING") == std::optional<std::string>("1");
  if (skip || !intro) {
    show_main_window(app);
    show_tab_window(app);
    return json(false);
  }
  if (auto opened = open_intro_window(app, call.args["lang"].get<std::string>(), true); !opened)
    return unexpected(json(opened.error()));
  return json(true);
}

CommandOutcome cmd_intro_request(CommandCall& call) {
  // Read without clearing, so a reloaded page gets the same play until cmd_finish_intro clears it.
  auto pending = call.app.states().get<ShellFlags>().pending_intro.get();
  return pending ? intro_play_json(*pending) : json(nullptr);
}

CommandOutcome cmd_play_intro(CommandCall& call) {
  (void)call.app.hide("main");
  const bool onboarding = call.args["onboarding"].is_boolean() && call.args["onboarding"].get<bool>();
  if (auto opened = open_intro_window(call.app, call.args["lang"].get<std::string>(), onboarding); !opened)
    return unexpected(json(opened.error()));
  return json(nullptr);
}

// The intro is hidden before show_main_window runs, which would otherwise find it visible and
// bring it forward again. "youtube" has three cases: true opens the video page and the panel,
// false the main window, and both arm the tab hint; without a boolean the main window comes up and
// no hint is armed.
CommandOutcome cmd_finish_intro(CommandCall& call) {
  auto& app = call.app;
  auto& flags = app.states().get<ShellFlags>();
  flags.pending_intro.set(std::nullopt);
  (void)app.hide("intro");
  show_tab_window(app);
  const json& youtube = call.args["youtube"];
  if (youtube.is_boolean() && youtube.get<bool>()) {
    (void)app.open_uri(core::kVideoHomeUrl);
    show_panel_window(app, false);
    (void)app.emit_to("panel", "panel://setup-done", nullptr);
  } else {
    show_main_window(app);
  }
  if (youtube.is_boolean()) {
    // The hint bubble points at the tab until the user first uses it, also after a restart.
    flags.tab_hint_pending = true;
    if (auto path = tab_hint_path(app)) {
      std::error_code ec;
      // Errors go to ec and the write's result is dropped: if the file cannot be made, the flag
      // still serves this run.
      std::filesystem::create_directories(path->parent_path(), ec);
      (void)core::write_file_atomic(*path, "");
    }
  }
  return json(nullptr);
}

CommandOutcome cmd_open_external(CommandCall& call) {
  const auto& url = call.args["url"].get_ref<const std::string&>();
  if (url.compare(0, kHttps.size(), kHttps) != 0) return unexpected(json("only https links"));
  if (auto opened = call.app.open_uri(url); !opened) return unexpected(json(opened.error()));
  return json(nullptr);
}

CommandOutcome cmd_tray_hint(CommandCall&) {
  // A StatusNotifier item has no geometry the program can read: the intro
  // page then points at no particular place.
  return json(nullptr);
}

CommandOutcome cmd_intro_float(CommandCall& call) {
  if (call.app.has_window("intro")) (void)call.app.set_always_on_top("intro", call.args["on"].get<bool>());
  return json(nullptr);
}

CommandOutcome cmd_intro_compact(CommandCall& call) {
  auto& app = call.app;
  if (!app.has_window("intro")) return json(nullptr);
  std::optional<desktop::Monitor> monitor;
  if (auto m = app.current_monitor("intro")) monitor = *m;
  if (!monitor)
    if (auto m = app.primary_monitor()) monitor = *m;
  // Without a monitor there is nothing to centre on, so the window keeps its size and place.
  if (!monitor) return json(nullptr);
  (void)app.set_size("intro", {kIntroCompactWidth, kIntroCompactHeight});
  (void)app.set_logical_position("intro", intro_compact_position(monitor->work_area, monitor->scale_factor));
  return json(nullptr);
}

CommandOutcome cmd_hide_app(CommandCall& call) {
  (void)call.app.hide("main");
  return json(nullptr);
}

// Goes through show_main_window, so a visible intro gets the focus instead of the main window.
CommandOutcome cmd_show_app(CommandCall& call) {
  show_main_window(call.app);
  return json(nullptr);
}

}  // namespace omvi::shell
