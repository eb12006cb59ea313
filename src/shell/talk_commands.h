// set_speak_for_me: reads its options (TalkStart, object or array form, or
// null) and hands the call to session::set_speak_for_me. Turning the option
// on is refused with {"message", "action": null}; off answers null.
#pragma once

#include "shell/command_table.h"

namespace omvi::shell {

// Task row, coroutine body (runtime workers).
boost::asio::awaitable<CommandOutcome> cmd_set_speak_for_me(std::shared_ptr<const AsyncCommandCall> call);

}  // namespace omvi::shell
