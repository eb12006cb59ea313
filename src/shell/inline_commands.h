// The command bodies of the shell itself.
#pragma once

#include "shell/command_table.h"

namespace omvi::shell {

CommandOutcome cmd_glass(CommandCall& call);
CommandOutcome cmd_tab_drag_start(CommandCall& call);
CommandOutcome cmd_tab_drag(CommandCall& call);
CommandOutcome cmd_toggle_captions(CommandCall& call);
CommandOutcome cmd_list_mics(CommandCall& call);
CommandOutcome cmd_capabilities(CommandCall& call);
CommandOutcome cmd_language_model_ready(CommandCall& call);
CommandOutcome cmd_set_global_shortcut(CommandCall& call);
CommandOutcome cmd_open_privacy_settings(CommandCall& call);

// True when the language-identification model is in place with its exact size.
bool language_model_present(desktop::Desktop& app);
inline constexpr std::uintmax_t kLanguageModelBytes = 43'537'433;

}  // namespace omvi::shell
