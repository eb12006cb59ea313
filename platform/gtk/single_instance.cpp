#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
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

Result<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const std::string name = socket_name(identifier);
  socklen_t len = 0;
  const sockaddr_un addr = address_of(name, &len);
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  for (int attempt = 0; attempt < 20; ++attempt) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return unexpected(std::string("single instance: socket: ") + std::strerror(errno));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(listener, 16) != 0) {
        const std::string err = std::strerror(errno);
        ::close(listener);
        return unexpected("single instance: listen: " + err);
      }
      return std::make_pair(Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(listener)));
    }
    const int bind_errno = errno;
    ::close(listener);
    if (bind_errno != EADDRINUSE) return unexpected(std::string("single instance: bind: ") + std::strerror(bind_errno));

    // Another instance holds the name: hand it this start.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (client < 0) return unexpected(std::string("single instance: socket: ") + std::strerror(errno));
    int rc = ::connect(client, reinterpret_cast<const sockaddr*>(&addr), len);
    if (rc != 0 && errno == EINPROGRESS) {
      rc = wait_for(client, POLLOUT, deadline) > 0 ? 0 : -1;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (rc == 0 && (::getsockopt(client, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0)) rc = -1;
    }
    if (rc != 0) {
      // The other instance is just ending; try to take its place.
      ::close(client);
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Arguments and directories are bytes; text that is not UTF-8 is sent with
    // U+FFFD in place of the bad bytes rather than failing the hand-over.
    const std::string message = nlohmann::json{{"args", args}, {"cwd", current_dir()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string reply;
    const bool ok = write_all(client, message, deadline) && ::shutdown(client, SHUT_WR) == 0 &&
                    read_all(client, reply, deadline) && reply == "ok";
    ::close(client);
    if (!ok) return unexpected(std::string("single instance: the running instance did not answer"));
    return std::make_pair(Outcome::handed_over, std::unique_ptr<SingleInstance>());
  }
  return unexpected(std::string("single instance: could not reach or replace the running instance"));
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

std::vector<SecondStart> SingleInstance::accept_pending() {
  std::vector<SecondStart> starts;
  for (;;) {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nothing more waiting
    }
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != ::getuid()) {
      ::close(peer);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string text;
    if (read_all(peer, text, deadline)) {
      if (auto s = read_second_start(text)) {  // else not one of ours: drop it
        write_all(peer, "ok", deadline);
        starts.push_back(std::move(*s));
      }
    }
    ::close(peer);
  }
  return starts;
}

}  // namespace omvi::platform::gtk
