#include "platform/gtk/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace omvi::platform::gtk {
namespace {

std::string unique_identifier() { return "com.ulmar.omvi.test-" + std::to_string(::getpid()); }

// File names on Linux are bytes: a second start with a name that is not UTF-8
// (an old Latin-1 download, say) is still handed over, with U+FFFD in place of
// the bad byte, not ended by an exception.
TEST(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {{"--x", "file.mp4"}, {"--x", "file.mp4"}},
      {{"caf\xe9.mp4"}, {"caf\xef\xbf\xbd.mp4"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = unique_identifier() + "-" + std::to_string(n++);
    auto first = SingleInstance::acquire(id, {});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
    auto& listener = *first->second;

    // Nobody but the listener's own thread takes part: the hand-over is
    // answered before anything asks for it, and the start waits.
    auto result = SingleInstance::acquire(id, c.sent);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->first, SingleInstance::Outcome::handed_over);
    const auto starts = listener.take_pending();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, c.received);
    EXPECT_FALSE(starts[0].cwd.empty());
  }
}

TEST(SingleInstanceTest, OnlyAWellFormedHandOverMessageIsRead) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"args":["--x","a b"],"cwd":"/home/u"})", true},
      {R"({"args":[],"cwd":"/","extra":1})", true},
      {R"({"args":["a"],"args":["b"],"cwd":"/"})", false},
      {R"({"args":["a"],"cwd":"/","cwd":"/etc"})", false},
      {R"({"args":["a"],"cwd":"/"} {})", false},
      {R"({"args":[["a"]],"cwd":"/"})", false},
      {R"({"args":"a","cwd":"/"})", false},
      {R"({"args":[1],"cwd":"/"})", false},
      {R"({"args":["a"]})", false},
      {R"(["a"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_second_start(c.text).has_value(), c.ok) << c.text;
  }
  auto s = read_second_start(R"({"args":["--x","a b"],"cwd":"/home/u"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->args, (std::vector<std::string>{"--x", "a b"}));
  EXPECT_EQ(s->cwd, "/home/u");
}

TEST(SingleInstanceTest, NameIsFreeAgainWhenTheFirstEnds) {
  const std::string id = unique_identifier() + "-b";
  {
    auto first = SingleInstance::acquire(id, {});
    ASSERT_TRUE(first && first->first == SingleInstance::Outcome::primary);
  }
  auto again = SingleInstance::acquire(id, {});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->first, SingleInstance::Outcome::primary);
}

// A raw connection to the listener's name that sends nothing and stays open.
int stalled_peer(const std::string& id) {
  const std::string name = SingleInstance::socket_name(id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// More silent peers than the listener reads at once do not lock out a real
// start: each is cut off after its time-out and the start behind them is taken,
// in turn, by the receiver.
TEST(SingleInstanceTest, SilentPeersAreCutOffAndAStartBehindThemIsTaken) {
  const std::string id = unique_identifier() + "-stalled";
  auto first = SingleInstance::acquire(id, {});
  ASSERT_TRUE(first && first->first == SingleInstance::Outcome::primary);
  std::promise<SecondStart> received;
  first->second->set_receiver([&](SecondStart s) { received.set_value(std::move(s)); });

  std::vector<int> stalled;
  for (std::size_t i = 0; i < SingleInstance::kMaxPeers + 4; ++i) {
    stalled.push_back(stalled_peer(id));
    ASSERT_GE(stalled.back(), 0);
  }
  auto second = SingleInstance::acquire(id, {"late"}, std::chrono::seconds(20));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(got.get().args, std::vector<std::string>{"late"});
  // The silent ones were closed by the listener, not answered.
  for (int fd : stalled) {
    char c = 0;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

// A name held by a listener that takes connections but never answers (a hung
// instance) is not replaced by a second full instance: after two tries the
// start ends with an error of its own kind.
TEST(SingleInstanceTest, AListenerThatNeverAnswersIsNotReplaced) {
  const std::string id = unique_identifier() + "-hung";
  const std::string name = SingleInstance::socket_name(id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(hung, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(hung, 16), 0);
  auto second = SingleInstance::acquire(id, {"x"}, std::chrono::milliseconds(200));
  ::close(hung);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceError::Kind::unanswered) << second.error().message;
}

// Abstract names are open to every user: a start never hands its arguments to
// a listener of another user, and may then go on without the check.
TEST(SingleInstanceTest, AListenerOfAnotherUserGetsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string id = unique_identifier() + "-foreign";
  const std::string name = SingleInstance::socket_name(id);
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user, squatting on the name: it reports how many bytes it got.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(3);
    [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
    const int peer = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) total += n;
    w = ::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's listener did not start";
  auto second = SingleInstance::acquire(id, {"secret-file.mp4"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceError::Kind::failed);
  EXPECT_NE(second.error().message.find("another user"), std::string::npos) << second.error().message;
  long total = -1;
  ASSERT_EQ(::read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0) << "the arguments went to another user";
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace omvi::platform::gtk
