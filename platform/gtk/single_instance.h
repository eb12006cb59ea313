// One running instance per user: the first start listens on an abstract Unix
// socket named from the identifier, the user id and the user's runtime
// directory; a later start hands its arguments and working directory to it and
// ends. Only peers of the same user are listened to, and a start hands over
// only to a listener of its own user.
//
// The first start answers on a thread of its own from the moment it holds the
// name, so a later start is answered before the windows exist and while the
// main thread is busy; peers that send nothing are cut off after a short
// time-out, a few at a time, without holding up anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

struct InstanceError {
  enum class Kind {
    // The name could not be used (a socket call failed, or another user holds
    // it): the program may go on without the one-instance check.
    failed,
    // An instance of this user holds the name but did not take the hand-over,
    // twice: the program must not start a second full instance.
    unanswered,
  };
  Kind kind = Kind::failed;
  std::string message;
};

class SingleInstance {
 public:
  enum class Outcome { primary, handed_over };

  // How long the listener waits for one peer's whole message, and how many
  // peers it reads at once (more are turned away until one is done).
  static constexpr std::chrono::milliseconds kPeerLimit{2000};
  static constexpr std::size_t kMaxPeers = 8;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Any thread. `primary`: this process is the one instance and holds the
  // returned listener, which answers at once. `handed_over`: another instance
  // runs and has accepted `args`; the caller should end with exit code 0.
  // `timeout` bounds each of the two hand-over attempts.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>, InstanceError> acquire(
      const std::string& identifier, const std::vector<std::string>& args,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The socket's abstract name (without the leading NUL).
  static std::string socket_name(const std::string& identifier);

  // Any thread. From now on every accepted start goes to `receiver`, on the
  // listener's thread; starts accepted before are handed to it first, in
  // order. Without a receiver they wait in `pending()`.
  void set_receiver(std::function<void(SecondStart)> receiver);
  // Any thread: the accepted starts no receiver has taken yet.
  std::vector<SecondStart> take_pending();

 private:
  SingleInstance(int listener, int wake);
  void serve();
  void deliver(SecondStart start);

  int listener_ = -1;
  int wake_ = -1;  // an eventfd: set to stop the thread
  std::mutex mutex_;
  std::function<void(SecondStart)> receiver_;
  std::deque<SecondStart> pending_;
  std::thread thread_;
};

}  // namespace omvi::platform::gtk
