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
  if (!buffer) return buffer;
  return unsent;
}

}  // namespace omvi::translation
