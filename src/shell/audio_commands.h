// The audio commands of the pages: the virtual-cable query (talk_device), the
// permission states and trial (permission_status, request_permission), the
// audio check (audio_check) and the
// virtual-microphone commands (omvi_mic_*). They use AudioServices in managed
// state; without it they answer as with no sound server.
#pragma once

#include "session/engine_events.h"
#include "shell/command_table.h"

namespace omvi::shell {

inline constexpr const char* kOmviMicOnlyOnMac = "Omvi Mic is only on macOS for now";
// The page event that carries the audio check's levels.
using session::kEngineEvent;

// Task rows with plain bodies: they run on the runtime's blocking pool.
CommandOutcome cmd_talk_device(CommandCall& call);
CommandOutcome cmd_permission_status(CommandCall& call);
CommandOutcome cmd_omvi_mic_status(CommandCall& call);
CommandOutcome cmd_omvi_mic_install(CommandCall& call);
CommandOutcome cmd_omvi_mic_uninstall(CommandCall& call);

// Task row, coroutine body: awaits the trial (up to 20 s) without holding a
// blocking-pool thread.
boost::asio::awaitable<CommandOutcome> cmd_request_permission(std::shared_ptr<const AsyncCommandCall> call);
// Task row, coroutine body: runs the capture for the asked seconds (up to 30)
// and streams its levels to the pages as "engine://event".
boost::asio::awaitable<CommandOutcome> cmd_audio_check(std::shared_ptr<const AsyncCommandCall> call);

}  // namespace omvi::shell
