#include "shell/talk_commands.h"

#include "session/speak_for_me.h"

namespace omvi::shell {

boost::asio::awaitable<CommandOutcome> cmd_set_speak_for_me(std::shared_ptr<const AsyncCommandCall> call) {
  const bool on = call->args.at("on").get<bool>();
  const auto& opts = call->args.at("opts");
  // The options are read so that a wrongly shaped call fails, then dropped:
  // this version starts no talk task.
  if (!opts.is_null()) {
    auto read = session::read_talk_start(opts);
    if (!read) co_return unexpected(desktop::Json(arg_error(call->name, "opts", read.error())));
  }
  auto state = call->app.states().try_get<session::TalkState>();
  if (!state) co_return on ? CommandOutcome(unexpected(session::speak_for_me_refusal())) : CommandOutcome(desktop::Json(nullptr));
  co_return co_await session::set_speak_for_me(*state, on);
}

}  // namespace omvi::shell
