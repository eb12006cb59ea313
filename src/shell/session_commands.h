// The live run's commands: start_session (StartOptions), stop_session,
// set_paused and set_voices. They use session::AppState and the
// session::SessionServices in managed state; start-up, the run's task and
// the session loop live in src/session.
#pragma once

#include "desktop/desktop.h"
#include "shell/command_table.h"

namespace omvi::shell {

// Task rows, coroutine bodies (runtime workers).
boost::asio::awaitable<CommandOutcome> cmd_start_session(std::shared_ptr<const AsyncCommandCall> call);
boost::asio::awaitable<CommandOutcome> cmd_stop_session(std::shared_ptr<const AsyncCommandCall> call);
boost::asio::awaitable<CommandOutcome> cmd_set_paused(std::shared_ptr<const AsyncCommandCall> call);
boost::asio::awaitable<CommandOutcome> cmd_set_voices(std::shared_ptr<const AsyncCommandCall> call);

// Stops the live run (when there is one) as the caller that already holds
// the start lock: sign-out and the quit task. Runtime thread.
boost::asio::awaitable<void> stop_live_run(desktop::Desktop& app);

}  // namespace omvi::shell
