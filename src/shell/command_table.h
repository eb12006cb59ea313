// The 86 commands the pages may call: name, where each runs, its arguments and
// its body. A row without a body answers "not available yet: NAME" until the
// work that owns the body lands; those rows are the list of what is missing.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "account/credential_store.h"
#include "core/result.h"
#include "desktop/desktop.h"
#include "shell/command_args.h"
#include "shell/task_runner.h"

namespace omvi::shell {

enum class Runs { main, task };

// What a body gets: the application, the calling window and its arguments in
// normal form (see read_arg).
struct CommandCall {
  desktop::Desktop& app;
  const std::string& window;
  const desktop::Json& args;
  std::string_view name;
};

// A body's answer: the value the page's call resolves with, or the value it
// rejects with (a message text for every command but the voice ones).
using CommandOutcome = Result<desktop::Json, desktop::Json>;
// The rejection most bodies answer with: a message text.
inline CommandOutcome failed(std::string text) { return unexpected(desktop::Json(std::move(text))); }
using CommandBody = CommandOutcome (*)(CommandCall&);

// What a coroutine body gets: the same, shared for the life of the coroutine
// (a shared pointer, not an aggregate by value: GCC 12 destroys aggregate
// coroutine arguments built inside a co_await twice).
struct AsyncCommandCall {
  desktop::Desktop& app;
  std::string window;
  desktop::Json args;
  std::string_view name;
};
// A task row's body that runs as a coroutine on the runtime's workers; it
// must not block (blocking calls go to the blocking pool).
using AsyncCommandBody = boost::asio::awaitable<CommandOutcome> (*)(std::shared_ptr<const AsyncCommandCall>);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::array<ArgSpec, 5> args_storage;
  std::size_t num_args;
  CommandBody body;  // null: not available yet (unless async_body is set)
  AsyncCommandBody async_body = nullptr;  // task rows only

  std::span<const ArgSpec> args() const { return {args_storage.data(), num_args}; }
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup; null for an unknown name.
const CommandSpec* find_command(std::string_view name);

// What the command layer needs besides the desktop, registered as managed state.
struct CommandServices {
  std::shared_ptr<TaskRunner> runner;
  std::shared_ptr<account::CredentialStore> credentials;
  // The names of the microphones, in the order the sound server lists them.
  // Empty when no listing is installed (list_mics then answers an empty list).
  std::function<std::vector<std::string>()> list_mics;
};

}  // namespace omvi::shell
