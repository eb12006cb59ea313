// One running instance per user: the first start listens on an abstract Unix
// socket named from the identifier, the user id and the user's runtime
// directory; a later start hands its arguments and working directory to it and
// ends. Only peers of the same user are listened to.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace omvi::platform::gtk {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// A hand-over message, {"args": [strings], "cwd": string}, read with the
// strict reader; nothing for anything else (a repeated key, trailing text,
// deeper nesting, a missing or mistyped member). Any thread.
std::optional<SecondStart> read_second_start(std::string_view text);

class SingleInstance {
 public:
  enum class Outcome { primary, handed_over };

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Any thread. `primary`: this process is the one instance and holds the
  // returned listener. `handed_over`: another instance runs and has accepted
  // `args`; the caller should end with exit code 0.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::string& identifier, const std::vector<std::string>& args,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The socket's abstract name (without the leading NUL).
  static std::string socket_name(const std::string& identifier);

  // The listening socket (non-blocking), to watch for readability.
  int fd() const { return fd_; }
  // Accepts waiting peers and reads what each start sends (each read bounded
  // by a short time-out). Peers of another user are refused.
  std::vector<SecondStart> accept_pending();

 private:
  explicit SingleInstance(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace omvi::platform::gtk
