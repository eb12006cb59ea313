/*
 * Holds the single list that ties each command name to its thread, its argument kinds and the
 * function that serves it. The row helpers build the entries, and the type of the function passed
 * in decides whether an entry gets a plain body or a coroutine body. The dispatcher finds an entry
 * with find_command, reads the arguments its args() lists, and then calls whichever body is set.
 * The table is constant, so lookups need no lock and the pointers they return stay valid while the
 * program runs.
 */
#include "shell/command_table.h"

#include "shell/account_commands.h"
#include "shell/analytics_commands.h"
#include "shell/audio_commands.h"
#include "shell/captions.h"
#include "shell/docking.h"
#include "shell/inline_commands.h"
#include "shell/main_windows.h"
#include "shell/session_commands.h"
#include "shell/talk_commands.h"
#include "shell/tray.h"
#include "shell/update_commands.h"

namespace omvi::shell {
namespace {

using K = ArgKind;
// M rows run inside dispatch_command on the main thread, so their bodies must be quick. T rows are
// handed to the task runner, and their bodies must expect to run off the main thread.
constexpr Runs M = Runs::main;
constexpr Runs T = Runs::task;
// Fills the unused argument slots of a row. It is never read as an argument, because args() stops
// at num_args.
constexpr ArgSpec kNone{"", K::boolean};

constexpr CommandSpec row(std::string_view name, Runs runs, CommandBody body) {
  return CommandSpec{name, runs, {kNone, kNone, kNone, kNone, kNone}, 0, body};
}
// Copies the arguments into the row in the order written, which is also the order they are read
// and reported in. The storage has five slots, so five is the limit: dub_start uses all of them,
// and a sixth would need a larger array in CommandSpec.
constexpr CommandSpec row(std::string_view name, Runs runs, std::initializer_list<ArgSpec> args, CommandBody body) {
  CommandSpec s{name, runs, {kNone, kNone, kNone, kNone, kNone}, 0, body};
  for (const auto& a : args) s.args_storage[s.num_args++] = a;
  return s;
}

// Chosen when the function returns an awaitable, so a coroutine row looks the same in the table as
// a plain one. Use it with T only: the dispatcher runs M rows through `body`, which is null here,
// and would answer that the command is not available yet.
constexpr CommandSpec row(std::string_view name, Runs runs, std::initializer_list<ArgSpec> args, AsyncCommandBody body) {
  // The cast selects the plain overload above. A bare nullptr would fit both body types and make
  // the call ambiguous.
  CommandSpec s = row(name, runs, args, static_cast<CommandBody>(nullptr));
  s.async_body = body;
  return s;
}
// The coroutine form for a command without arguments; the empty braces become an empty argument
// list.
constexpr CommandSpec row(std::string_view name, Runs runs, AsyncCommandBody body) { return row(name, runs, {}, body); }

// Typed as a plain body for the same reason as the cast above, so the rows that use it compile
// without one. Such a row still has its arguments checked before the page is told that the command
// is not available. Replacing kNotYet with a function of either type is enough to put the command
// to work.
constexpr CommandBody kNotYet = nullptr;

// `capabilities` and `list_mics` run as tasks: the first reads the secret
// service and the second asks the sound server, and neither may hold up the
// main loop. The page cannot tell the difference.
const CommandSpec kCommands[] = {
    row("glass", M, {{"panes", K::panes}, {"dark", K::boolean}}, cmd_glass),
    row("tab_drag_start", M, cmd_tab_drag_start),
    row("tab_drag", M, {{"dx", K::f64}, {"dy", K::f64}}, cmd_tab_drag),
    row("tab_drop", M, cmd_tab_drop),
    row("tab_shown", M, cmd_tab_shown),
    row("hint_edge", M, cmd_hint_edge),
    row("toggle_panel", M, cmd_toggle_panel),
    row("show_panel", M, cmd_show_panel),
    row("hide_panel", M, cmd_hide_panel),
    row("panel_drag_start", M, cmd_panel_drag_start),
    row("panel_drag", M, {{"dx", K::f64}, {"dy", K::f64}}, cmd_panel_drag),
    row("panel_drop", M, cmd_panel_drop),
    row("panel_resize", M, {{"height", K::f64}}, cmd_panel_resize),
    row("captions_hit", M, {{"card", K::rectangle}, {"bar", K::rectangle}}, cmd_captions_hit),
    row("captions_drag_start", M, cmd_captions_drag_start),
    row("captions_drag", M, {{"dx", K::f64}, {"dy", K::f64}}, cmd_captions_drag),
    row("captions_drag_end", M, cmd_captions_drag_end),
    row("captions_top_now", M, cmd_captions_top_now),
    row("toggle_captions", M, {{"show", K::opt_bool}}, cmd_toggle_captions),
    row("list_mics", T, cmd_list_mics),
    row("capabilities", T, cmd_capabilities),
    row("language_model_ready", M, cmd_language_model_ready),
    row("set_global_shortcut", M, {{"shortcut", K::opt_string}}, cmd_set_global_shortcut),
    row("open_privacy_settings", M, {{"pane", K::string}}, cmd_open_privacy_settings),
    row("app_ready", M, {{"intro", K::boolean}, {"lang", K::string}}, cmd_app_ready),
    row("system_languages", M, cmd_system_languages),
    row("play_intro", M, {{"lang", K::string}, {"onboarding", K::opt_bool}}, cmd_play_intro),
    row("intro_request", M, cmd_intro_request),
    row("intro_float", M, {{"on", K::boolean}}, cmd_intro_float),
    row("intro_compact", M, cmd_intro_compact),
    row("finish_intro", M, {{"youtube", K::opt_bool}}, cmd_finish_intro),
    row("tray_hint", M, cmd_tray_hint),
    row("open_external", M, {{"url", K::string}}, cmd_open_external),
    row("hide_app", M, cmd_hide_app),
    row("show_app", M, cmd_show_app),
    row("tray_state", M, {{"live", K::boolean}, {"captions", K::boolean}}, cmd_tray_state),
    row("update_ready", M, cmd_update_ready),
    row("install_update", T, cmd_install_update),
    row("analytics_enabled", M, cmd_analytics_enabled),
    row("set_analytics_enabled", M, {{"on", K::boolean}}, cmd_set_analytics_enabled),
    row("track_event", M, {{"event", K::string}, {"properties", K::opt_object}}, cmd_track_event),
    row("talk_device", T, cmd_talk_device),
    row("audio_check", T, {{"seconds", K::opt_u64}}, cmd_audio_check),
    row("permission_status", T, cmd_permission_status),
    row("request_permission", T, {{"kind", K::string}}, cmd_request_permission),
    row("omvi_mic_status", T, cmd_omvi_mic_status),
    row("omvi_mic_install", T, cmd_omvi_mic_install),
    row("omvi_mic_uninstall", T, cmd_omvi_mic_uninstall),
    row("auth_start", T, cmd_auth_start),
    row("auth_status", T, {{"translationUrl", K::opt_string}}, cmd_auth_status),
    row("auth_cancel", M, cmd_auth_cancel),
    row("auth_sign_out", T, cmd_auth_sign_out),
    row("start_session", T, {{"opts", K::record}}, cmd_start_session),
    row("stop_session", T, cmd_stop_session),
    row("set_paused", T, {{"paused", K::boolean}}, cmd_set_paused),
    row("set_voices", T, {{"volume", K::u8}}, cmd_set_voices),
    row("set_speak_for_me", T, {{"on", K::boolean}, {"opts", K::opt_value}}, cmd_set_speak_for_me),
    row("set_watch", M, {{"cfg", K::record}}, kNotYet),
    row("prompt_answer", M, {{"action", K::string}}, kNotYet),
    row("badge_action", M,
        {{"action", K::string}, {"appId", K::string}, {"live", K::boolean}, {"started", K::opt_u64}}, kNotYet),
    row("badge_resize", M, {{"width", K::f64}, {"height", K::f64}}, kNotYet),
    row("badge_shift", M, {{"dx", K::f64}, {"alpha", K::f64}}, kNotYet),
    row("captions_detach", M, kNotYet),
    row("get_language_model", T, kNotYet),
    row("dub_open", M, {{"path", K::string}}, kNotYet),
    row("dub_pick", M, kNotYet),
    row("dub_media", M, kNotYet),
    row("dub_start", T,
        {{"path", K::string}, {"target", K::string}, {"source", K::opt_string}, {"translationUrl", K::opt_string},
         {"events", K::channel}},
        kNotYet),
    row("dub_picture", M, {{"positionMs", K::f64}, {"moving", K::boolean}, {"wants", K::boolean}}, kNotYet),
    row("dub_note", M, {{"line", K::string}}, kNotYet),
    row("dub_seek", T, {{"positionMs", K::f64}}, kNotYet),
    row("dub_language", T, {{"target", K::string}}, kNotYet),
    row("dub_enable", T, {{"on", K::boolean}}, kNotYet),
    row("dub_retry", M, kNotYet),
    row("dub_stop", T, kNotYet),
    row("player_fit", M, {{"width", K::f64}, {"height", K::f64}}, kNotYet),
    row("dub_minutes", T, {{"translationUrl", K::opt_string}}, kNotYet),
    row("server_capabilities", T, {{"translationUrl", K::opt_string}}, kNotYet),
    row("my_voice_status", T, {{"translationUrl", K::opt_string}}, kNotYet),
    row("my_voice_enroll", T, {{"translationUrl", K::opt_string}, {"language", K::string}}, kNotYet),
    row("my_voice_record_start", T, {{"micDevice", K::opt_string}}, kNotYet),
    row("my_voice_record_stop", T, kNotYet),
    row("my_voice_record_cancel", T, kNotYet),
    row("my_voice_upload", T, {{"translationUrl", K::opt_string}}, kNotYet),
    row("my_voice_preview", T, {{"translationUrl", K::opt_string}, {"language", K::string}}, kNotYet),
    row("my_voice_delete", T, {{"translationUrl", K::opt_string}}, kNotYet),
};
// Adding or dropping a row stops the build until this number is changed too, so a command cannot
// vanish from the table unnoticed.
static_assert(std::size(kCommands) == 86);

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // A quick way out before the scan. The bounds are the shortest and longest names in the table,
  // "glass" with 5 characters and "my_voice_record_cancel" with 22. A new name outside them would
  // never be found, even with a row of its own, so the bounds must be widened along with it.
  if (name.size() < 5 || name.size() > 22) return nullptr;
  // A plain scan in table order. If two rows shared a name, the first would win and the second
  // could not be reached, and the count check above would not notice.
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace omvi::shell
