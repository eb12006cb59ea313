#include "net/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace omvi::net {
namespace {

using namespace std::chrono_literals;

constexpr int kNoNamespaces = 77;

// In a private mount and network namespace (so nothing outside changes):
// /etc/resolv.conf names a DNS server on the namespace's own loopback that
// takes every query and never answers, as an unreachable or overloaded one
// would. Returns false when this process may not make the namespaces.
bool use_silent_dns_server() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char path[] = "/tmp/omvi-resolv-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const char text[] = "nameserver 127.0.0.1\n";
  const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  close(fd);
  const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  if (!mounted) return false;
  // The new namespace's loopback starts down.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) return false;
  lo.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return false;
  // The server: a bound socket nobody reads; the queries wait in its queue.
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) return false;
  // Each query waits 30 s for its answer.
  setenv("RES_OPTIONS", "timeout:30 attempts:1", 1);
  return true;
}

// A real getaddrinfo that does not return for 30 s, in a child process of
// its own namespaces (made as root only; skipped otherwise).
TEST(HttpClient, ATimeOutEndsTheRequestWhileTheNameLookupHangs) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!use_silent_dns_server()) _exit(kNoNamespaces);
    HttpRequest request;
    request.url = "https://lookup.omvi-test.example/";
    request.connect_timeout = 1s;
    request.timeout = 2s;
    const auto start = std::chrono::steady_clock::now();
    const auto result = HttpClient().send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    const bool timed_out = !result && result.error().kind == HttpErrorKind::timeout;
    std::printf("request ended after %lld ms (%s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                result ? "answered" : result.error().message.c_str());
    std::fflush(stdout);
    // Well before the lookup's own 30 s, however loaded the machine.
    _exit(timed_out && took < 15s ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "needs root for a mount and network namespace of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request outlasted its time-out while the name lookup hung";
}

}  // namespace
}  // namespace omvi::net
