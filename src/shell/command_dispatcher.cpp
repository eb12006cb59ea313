/*
 * Looks a command up in the table, reads its arguments in the order of its row, runs the body and
 * sends the result to the page's responder. Main rows finish before dispatch_command returns,
 * while task rows go to the runner, either as a plain call or as a coroutine. Failed arguments,
 * errors returned by a body and exceptions thrown by it all end as rejections.
 */
#include "shell/command_dispatcher.h"

#include <exception>

#include "shell/command_table.h"

namespace omvi::shell {
namespace {

using json = desktop::Json;

void answer(desktop::CommandRequest& request, bool ok, json value) {
  // A request without a responder still runs; its result is dropped.
  if (!request.responder) return;
  ok ? request.responder->resolve(std::move(value)) : request.responder->reject(std::move(value));
}

// Reads the arguments, runs the body and answers; never throws.
void run_request(desktop::Desktop& app, const CommandSpec& row, desktop::CommandRequest& request) {
  const std::string name(row.name);
  try {
    if (request.payload_error) {
      answer(request, false, "invalid args for command `" + name + "`: " + *request.payload_error);
      return;
    }
    json args = json::object();
    for (const auto& arg : row.args()) {
      auto value = read_arg(row.name, request.payload, arg, request.window);
      if (!value) {
        // The first argument that fails ends the request, so the body never sees a partial set.
        answer(request, false, value.error());
        return;
      }
      args[std::string(arg.key)] = std::move(*value);
    }
    // Tested after the arguments, so a row without a body still reports bad arguments first.
    if (!row.body) {
      answer(request, false, "not available yet: " + name);
      return;
    }
    // The call holds references to the local `args` and to the request, so a body must not keep
    // them after it returns.
    CommandCall call{app, request.window, args, row.name};
    auto outcome = row.body(call);
    if (outcome) {
      answer(request, true, std::move(*outcome));
    } else {
      answer(request, false, std::move(outcome).error());
    }
  } catch (const std::exception& e) {
    answer(request, false, "command " + name + " failed: " + e.what());
  } catch (...) {
    answer(request, false, "command " + name + " failed");
  }
}

// The coroutine form: arguments are read as for the other bodies, then the
// body is awaited on the runtime's workers. Inputs by value.
boost::asio::awaitable<void> run_async_request(desktop::Desktop* app, const CommandSpec* row,
                                               std::shared_ptr<desktop::CommandRequest> request) {
  const std::string name(row->name);
  bool ok = false;
  json value;
  try {
    if (request->payload_error) {
      answer(*request, false, "invalid args for command `" + name + "`: " + *request->payload_error);
      co_return;
    }
    json args = json::object();
    for (const auto& arg : row->args()) {
      auto read = read_arg(row->name, request->payload, arg, request->window);
      if (!read) {
        answer(*request, false, read.error());
        co_return;
      }
      args[std::string(arg.key)] = std::move(*read);
    }
    // The coroutine may be suspended and resumed later, so its call owns copies of the window name
    // and the arguments.
    auto call = std::make_shared<const AsyncCommandCall>(AsyncCommandCall{*app, request->window, std::move(args), row->name});
    auto outcome = co_await row->async_body(call);
    ok = outcome.has_value();
    value = ok ? std::move(*outcome) : std::move(outcome).error();
  } catch (const std::exception& e) {
    value = "command " + name + " failed: " + e.what();
  } catch (...) {
    value = "command " + name + " failed";
  }
  // Success, a returned error and an exception all meet here, after the try block, for one answer.
  answer(*request, ok, std::move(value));
}

}  // namespace

bool dispatch_command(desktop::Desktop& app, desktop::CommandRequest&& request) {
  const CommandSpec* row = find_command(request.name);
  // The row lives in a static table, so tasks can keep the pointer. An unknown name returns before
  // the request is moved from.
  if (!row) return false;
  if (row->runs == Runs::main) {
    run_request(app, *row, request);
    return true;
  }
  auto services = app.states().try_get<CommandServices>();
  // The request must outlive this function, and it stays reachable here in case the runner refuses
  // the task.
  auto shared = std::make_shared<desktop::CommandRequest>(std::move(request));
  if (row->async_body) {
    // The request is answered once: by the coroutine, or here when refused.
    const bool started = services && services->runner &&
                         services->runner->spawn_async("command " + std::string(row->name), [app = &app, row, shared] {
                           return run_async_request(app, row, shared);
                         });
    // Missing services, a missing runner and a refused start all give the page the same
    // shutting-down rejection.
    if (!started) answer(*shared, false, std::string(desktop::kShuttingDown));
    return true;
  }
  const bool spawned =
      services && services->runner &&
      services->runner->spawn("command " + std::string(row->name),
                              [&app, row, shared] { run_request(app, *row, *shared); });
  if (!spawned) answer(*shared, false, std::string(desktop::kShuttingDown));
  return true;
}

}  // namespace omvi::shell
