// One command call from a page: its id, name, arguments, the window that made
// it, and the responder that answers the page exactly once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace omvi::desktop {

// JSON exchanged with the pages. Object members keep the order they were
// written in, so records reach the page as the program lays them out.
using Json = nlohmann::ordered_json;

// Answers one call. The first resolve or reject wins; later ones are ignored
// and return false. A responder dropped without an answer rejects the call
// with "command NAME ended without an answer", so a page never waits forever
// (a task that died, a request lost in a queue). Any thread.
class Responder {
 public:
  // `deliver(ok, value)` carries the answer to the page; it is called at most once.
  using Deliver = std::function<void(bool ok, desktop::Json value)>;
  Responder(std::string command, Deliver deliver);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  bool resolve(desktop::Json value);
  bool reject(desktop::Json value);
  bool answered() const { return answered_.load(); }
  const std::string& command() const { return command_; }

 private:
  bool answer(bool ok, desktop::Json value);
  std::string command_;
  Deliver deliver_;
  std::atomic<bool> answered_{false};
};

// A page's channel object passed as an argument: messages sent to it reach that
// page's channel by id.
struct ChannelRef {
  std::string window;
  uint64_t id = 0;
  bool operator==(const ChannelRef&) const = default;
};

struct CommandRequest {
  uint64_t id = 0;
  std::string name;
  desktop::Json payload = desktop::Json::object();
  // Set when the page's argument text could not be read (a repeated key, a
  // syntax error); the command then rejects with an argument error.
  std::optional<std::string> payload_error;
  std::string window;  // label of the calling window
  std::shared_ptr<Responder> responder;
};

// The deepest a page's arguments (or its message around them) may nest; the
// program's commands take at most a few levels.
inline constexpr std::size_t kPageJsonMaxDepth = 32;

// Reads a page's argument text with the strict reader (a repeated key in any
// object is refused rather than silently keeping the last; nesting deeper than
// kPageJsonMaxDepth is refused). The error says what is wrong: "duplicate
// field `x`", "expected an object of arguments", or the reader's description
// of the fault ("nesting deeper than 32", a syntax error). Any thread.
Result<desktop::Json, std::string> parse_command_args(std::string_view text);

}  // namespace omvi::desktop
