// The windows that decide what the user sees first: the main window, the
// intro overlay (intro film, then onboarding) and the tab; the start-up rule
// (app_ready, or the fallback 5 s after start) and the commands of the main
// and intro pages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/desktop.h"
#include "shell/command_table.h"
#include "shell/shell_flags.h"

namespace omvi::shell {

inline constexpr double kIntroCompactWidth = 540;
inline constexpr double kIntroCompactHeight = 640;

desktop::Json intro_play_json(const IntroPlay& play);

// The user's languages as tags with region ("en-US"), in order of preference:
// the entries of LANGUAGE (":"-separated), then the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty. Codeset and modifier are
// dropped, "_" becomes "-", C and POSIX are skipped, and no tag comes twice.
std::vector<std::string> system_languages(const std::function<std::optional<std::string>(const char*)>& env);

// Where the compact intro window goes on a work area (physical pixels, scale s):
// 540 × 640 logical pixels, centred.
desktop::LogicalPosition intro_compact_position(const desktop::PhysicalRect& work_area, double scale);

// Brings the intro forward when it is visible; otherwise shows and focuses the
// main window. Then shows the tab (unless the intro was brought forward). Any thread.
void show_main_window(desktop::Desktop& app);
// Fades the tab in or out and tells its page; nothing when the state does not change. Any thread.
void set_tab_shown(desktop::Desktop& app, bool shown);
// Docks the tab, then shows it. Any thread.
void show_tab_window(desktop::Desktop& app);
// Covers the monitor of the main window with the intro and asks it to play.
// Without an intro window the main window is shown instead. Main thread.
Result<void, std::string> open_intro_window(desktop::Desktop& app, const std::string& lang, bool onboarding);

// The start-up fallback's decision: show the main window unless the page said it is ready.
void startup_fallback(desktop::Desktop& app);

// ---- commands (main thread)
CommandOutcome cmd_system_languages(CommandCall& call);
CommandOutcome cmd_app_ready(CommandCall& call);
CommandOutcome cmd_intro_request(CommandCall& call);
CommandOutcome cmd_play_intro(CommandCall& call);
CommandOutcome cmd_finish_intro(CommandCall& call);
CommandOutcome cmd_open_external(CommandCall& call);
CommandOutcome cmd_tray_hint(CommandCall& call);
CommandOutcome cmd_intro_float(CommandCall& call);
CommandOutcome cmd_intro_compact(CommandCall& call);
CommandOutcome cmd_hide_app(CommandCall& call);
CommandOutcome cmd_show_app(CommandCall& call);

}  // namespace omvi::shell
