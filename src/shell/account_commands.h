// The account commands of the pages: sign-in (auth_start, auth_cancel), the
// account status (auth_status) and sign-out (auth_sign_out). They use the
// account::AccountState in managed state; without it (a shell built without
// the account) they answer as signed out or with their failure text.
#pragma once

#include "shell/command_table.h"

namespace omvi::shell {

// Task rows, coroutine bodies (runtime workers).
boost::asio::awaitable<CommandOutcome> cmd_auth_start(std::shared_ptr<const AsyncCommandCall> call);
boost::asio::awaitable<CommandOutcome> cmd_auth_status(std::shared_ptr<const AsyncCommandCall> call);
boost::asio::awaitable<CommandOutcome> cmd_auth_sign_out(std::shared_ptr<const AsyncCommandCall> call);
// Main thread; never waits.
CommandOutcome cmd_auth_cancel(CommandCall& call);

}  // namespace omvi::shell
