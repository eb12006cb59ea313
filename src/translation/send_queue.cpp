#include "translation/send_queue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace omvi::translation {

namespace {

Result<void, std::string> set_int_option(int fd, int level, int name, std::size_t value, const char* what) {
  const int v = value > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
  if (::setsockopt(fd, level, name, &v, sizeof v) != 0) {
    return unexpected(std::string(what) + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

Result<void, std::string> limit_send_queue(int socket_fd, const SendQueueLimits& limits) {
  auto buffer = set_int_option(socket_fd, SOL_SOCKET, SO_SNDBUF, limits.send_buffer_bytes, "SO_SNDBUF");
  auto unsent =
      set_int_option(socket_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, limits.unsent_low_water_bytes, "TCP_NOTSENT_LOWAT");
  // Each frame leaves at once: without it, a frame written while the one
  // before is not acknowledged yet waits for that acknowledgement, which the
  // peer may hold back for tens of milliseconds (Nagle's rule meeting a
  // delayed acknowledgement).
  auto at_once = set_int_option(socket_fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  if (!buffer) return buffer;
  if (!unsent) return unsent;
  return at_once;
}

}  // namespace omvi::translation
