#include "translation/send_queue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "translation/audio_frame.h"

namespace omvi::translation {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected loopback pair: our side and a peer that never reads.
struct LoopbackPair {
  Fd ours;
  Fd peer;
};

LoopbackPair connect_loopback() {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Fd ours(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(ours.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd peer(::accept(listener.get(), nullptr, nullptr));
  EXPECT_GE(peer.get(), 0);
  return {std::move(ours), std::move(peer)};
}

// Writes 20 ms frames (as a WebSocket client sends them) until the socket
// stays unwritable for a second: what a peer that stopped reading lets the
// kernels (ours and its own) hold.
std::size_t bytes_taken_by_a_stalled_peer(int fd) {
  EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::vector<char> frame(kFrameBytes + 8, 1);
  std::size_t total = 0;
  while (total < (64u << 20)) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Only ends the loop: a kernel that moves data on later is not waited for.
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 1000) <= 0) break;
  }
  return total;
}

TEST(SendQueue, APeerThatStopsReadingStrandsAboutASecondOfAudioNotAMinute) {
  // Without the limits Linux grows the send buffer to its 4 MiB maximum here
  // (80 s of frames). With them: our 64 KiB and the peer's receive buffer
  // (128 KiB by default), which is not ours to limit.
  auto pair = connect_loopback();
  ASSERT_TRUE(limit_send_queue(pair.ours.get(), SendQueueLimits{}));
  const std::size_t frames = bytes_taken_by_a_stalled_peer(pair.ours.get()) / (kFrameBytes + 8);
  RecordProperty("frames_held", static_cast<int>(frames));
  EXPECT_LE(frames, 250u) << "5 s of audio or more stranded in the socket";
  EXPECT_GT(frames, 0u);
}

// Nagle's rule holds a small write back while the one before is not
// acknowledged; a peer that delays its acknowledgements then holds every
// frame up to the next one (20 ms) or longer.
TEST(SendQueue, FramesLeaveWithoutWaitingForTheLastAcknowledgement) {
  auto pair = connect_loopback();
  ASSERT_TRUE(limit_send_queue(pair.ours.get(), SendQueueLimits{}));
  int at_once = 0;
  socklen_t size = sizeof at_once;
  ASSERT_EQ(::getsockopt(pair.ours.get(), IPPROTO_TCP, TCP_NODELAY, &at_once, &size), 0);
  EXPECT_NE(at_once, 0);
}

TEST(SendQueue, AFileThatIsNoSocketGivesAnErrorNamingTheOption) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  auto limited = limit_send_queue(write_end.get(), SendQueueLimits{});
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().find("SO_SNDBUF"), std::string::npos) << limited.error();
}

}  // namespace
}  // namespace omvi::translation
