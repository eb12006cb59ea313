// The update commands of the pages (update_ready, install_update), the guarded
// install that the update task and install_update share, and the start of
// the update task from the setup hook.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/command_table.h"
#include "shell/managed_states.h"

namespace omvi::shell {

inline constexpr std::string_view kNoUpdateToInstall = "There's no update to install";
inline constexpr std::string_view kInstallRefused = "Finish the current translation before restarting to update";
inline constexpr std::string_view kInstallFailed = "The update didn't install. Try again";

// Installs `ready` and asks for the restart (through `current`), unless a
// live run exists, a run is starting or stopping (the start lock is held) or
// a dubbing job's channel is open. Lock order: the start lock (never waited
// for), the run slot (waited for, released at once), the dubbing job slot
// (brief). The start lock stays held from the check until the install has
// failed; after a successful install it stays held until the process
// restarts. Returns none on success, else kInstallRefused or kInstallFailed.
// Runtime thread.
boost::asio::awaitable<std::optional<std::string>> install_and_restart(
    std::shared_ptr<AppState> app_state, std::shared_ptr<DubState> dub, std::shared_ptr<updates::Updates> updates,
    std::shared_ptr<const updates::ReadyUpdate> ready, std::function<void()> restart);

// Main thread.
CommandOutcome cmd_update_ready(CommandCall& call);
// Task row, coroutine body.
boost::asio::awaitable<CommandOutcome> cmd_install_update(std::shared_ptr<const AsyncCommandCall> call);

// Spawns the update task on the runtime (the setup hook). Main thread.
void start_update_task(desktop::Desktop& app);

}  // namespace omvi::shell
