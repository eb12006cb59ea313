#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace omvi::platform::gtk {
namespace {

constexpr size_t kMaxMessageBytes = 1 << 20;

sockaddr_un address_of(const std::string& name, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), n);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool write_all(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (wait_for(fd, POLLOUT, deadline) <= 0) return false;
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side or `deadline`; false on time-out or overflow.
bool read_all(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    if (wait_for(fd, POLLIN, deadline) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessageBytes) return false;
  }
}

std::string current_dir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The user a connected Unix socket's other end runs as, if the kernel tells.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

enum class HandOver { taken, refused, foreign, unreachable };

// One hand-over to the listener at `addr`: connect, check who listens, send
// the message, read "ok".
HandOver hand_over(const sockaddr_un& addr, socklen_t len, const std::string& message,
                   std::chrono::steady_clock::time_point deadline, std::string* why) {
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (client < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return HandOver::unreachable;
  }
  int rc = ::connect(client, reinterpret_cast<const sockaddr*>(&addr), len);
  if (rc != 0 && errno == EINPROGRESS) {
    rc = wait_for(client, POLLOUT, deadline) > 0 ? 0 : -1;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (rc == 0 && (::getsockopt(client, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0)) rc = -1;
  }
  if (rc != 0) {
    ::close(client);
    *why = "the name's holder is gone";
    return HandOver::unreachable;
  }
  // Abstract names are open to every user of the machine: never hand this
  // start's arguments and directory to somebody else's listener.
  if (peer_uid(client) != ::getuid()) {
    ::close(client);
    *why = "the name is held by another user";
    return HandOver::foreign;
  }
  std::string reply;
  const bool ok = write_all(client, message, deadline) && ::shutdown(client, SHUT_WR) == 0 &&
                  read_all(client, reply, deadline) && reply == "ok";
  ::close(client);
  if (ok) return HandOver::taken;
  *why = "the running instance did not answer";
  return HandOver::refused;
}

}  // namespace

SingleInstance::SingleInstance(int listener, int wake) : listener_(listener), wake_(wake) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_);
}

std::string SingleInstance::socket_name(const std::string& identifier) {
  // The runtime directory separates test sessions and containers that share
  // one user id; for a normal login it is the same for all of a user's starts.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  uint64_t h = 14695981039346656037ull;  // FNV-1a: the same in every build of the program
  for (const char* c = runtime ? runtime : ""; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return identifier + "-" + std::to_string(::getuid()) + "-" + hex;
}

Result<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, InstanceError> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  using Kind = InstanceError::Kind;
  const std::string name = socket_name(identifier);
  socklen_t len = 0;
  const sockaddr_un addr = address_of(name, &len);
  // Arguments and directories are bytes; text that is not UTF-8 is sent with
  // U+FFFD in place of the bad bytes rather than failing the hand-over.
  const std::string message = nlohmann::json{{"args", args}, {"cwd", current_dir()}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);

  int unanswered = 0;
  std::string why = "the running instance did not answer";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return unexpected(InstanceError{Kind::failed, std::string("single instance: socket: ") + std::strerror(errno)});
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(listener, 16) != 0) {
        const std::string err = std::strerror(errno);
        ::close(listener);
        return unexpected(InstanceError{Kind::failed, "single instance: listen: " + err});
      }
      const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        const std::string err = std::strerror(errno);
        ::close(listener);
        return unexpected(InstanceError{Kind::failed, "single instance: eventfd: " + err});
      }
      return std::make_pair(Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(listener, wake)));
    }
    const int bind_errno = errno;
    ::close(listener);
    if (bind_errno != EADDRINUSE)
      return unexpected(InstanceError{Kind::failed, std::string("single instance: bind: ") + std::strerror(bind_errno)});

    // Another instance holds the name: hand it this start.
    switch (hand_over(addr, len, message, deadline, &why)) {
      case HandOver::taken:
        return std::make_pair(Outcome::handed_over, std::unique_ptr<SingleInstance>());
      case HandOver::foreign:
        return unexpected(InstanceError{Kind::failed, "single instance: " + why});
      case HandOver::refused:
        // Busy or just starting: one more full try before giving up.
        if (++unanswered == 2) return unexpected(InstanceError{Kind::unanswered, "single instance: " + why});
        deadline = std::chrono::steady_clock::now() + timeout;
        break;
      case HandOver::unreachable:
        // The other instance is just ending; try to take its place.
        if (std::chrono::steady_clock::now() >= deadline)
          return unexpected(InstanceError{Kind::unanswered, "single instance: could not reach or replace the running instance"});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
    }
  }
  return unexpected(InstanceError{Kind::unanswered, "single instance: could not reach or replace the running instance"});
}

std::optional<SecondStart> read_second_start(std::string_view text) {
  core::JsonReadOptions options;
  options.max_depth = 2;  // {"args": [...], "cwd": "..."}
  const auto read = core::parse_json(text, options);
  if (!read || !read->is_object()) return std::nullopt;
  const auto args = read->find("args");
  const auto cwd = read->find("cwd");
  if (args == read->end() || !args->is_array() || cwd == read->end() || !cwd->is_string()) return std::nullopt;
  SecondStart s;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    s.args.push_back(a.get<std::string>());
  }
  s.cwd = cwd->get<std::string>();
  return s;
}

void SingleInstance::set_receiver(std::function<void(SecondStart)> receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(receiver);
  if (!receiver_) return;
  while (!pending_.empty()) {
    receiver_(std::move(pending_.front()));
    pending_.pop_front();
  }
}

std::vector<SecondStart> SingleInstance::take_pending() {
  std::lock_guard lock(mutex_);
  std::vector<SecondStart> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

void SingleInstance::deliver(SecondStart start) {
  std::lock_guard lock(mutex_);
  if (receiver_)
    receiver_(std::move(start));
  else
    pending_.push_back(std::move(start));
}

// The listener's thread: accepts peers of this user, reads up to kMaxPeers of
// them at once, each for at most kPeerLimit, answers "ok" to a well-formed
// message and hands the start on.
void SingleInstance::serve() {
  struct Peer {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string text;
  };
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    int wait_ms = -1;
    for (const auto& p : peers) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      wait_ms = wait_ms < 0 ? static_cast<int>(std::max<long long>(left, 0))
                            : std::min(wait_ms, static_cast<int>(std::max<long long>(left, 0)));
    }
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
    for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents) break;

    // Read what arrived; a peer that is done, broken or out of time leaves.
    for (std::size_t i = 0; i < peers.size();) {
      auto& p = peers[i];
      bool done = false, finished = false;
      if (fds[i + 2].revents) {
        char buf[4096];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n > 0) {
          p.text.append(buf, static_cast<std::size_t>(n));
          done = p.text.size() > kMaxMessageBytes;
        } else if (n == 0) {
          done = finished = true;
        } else {
          done = errno != EINTR && errno != EAGAIN;
        }
      }
      if (!done && std::chrono::steady_clock::now() >= p.deadline) done = true;
      if (!done) {
        ++i;
        continue;
      }
      if (finished) {
        if (auto start = read_second_start(p.text)) {  // else not one of ours: drop it
          // Two bytes into an empty socket buffer: this does not block.
          [[maybe_unused]] const ssize_t sent = ::send(p.fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
          deliver(std::move(*start));
        }
      }
      ::close(p.fd);
      // fds keeps its order for this pass: move the matching poll entry too.
      fds[i + 2] = fds[peers.size() + 1];
      peers[i] = std::move(peers.back());
      peers.pop_back();
    }

    if (fds[1].revents) {
      while (peers.size() < kMaxPeers) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0) {
          if (errno == EINTR) continue;
          break;  // EAGAIN: nothing more waiting
        }
        if (peer_uid(peer) != ::getuid()) {
          ::close(peer);
          continue;
        }
        peers.push_back({peer, std::chrono::steady_clock::now() + kPeerLimit, {}});
      }
    }
  }
  for (auto& p : peers) ::close(p.fd);
}

}  // namespace omvi::platform::gtk
