#include "platform/gtk/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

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
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
    auto& listener = *first->second;

    // The second start blocks until the first has read its message, so run it aside.
    auto second = std::async(std::launch::async, [&] { return SingleInstance::acquire(id, c.sent); });
    std::vector<SecondStart> starts;
    for (int i = 0; i < 100 && starts.empty(); ++i) {
      pollfd p{listener.fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      for (auto& s : listener.accept_pending()) starts.push_back(std::move(s));
    }
    auto result = second.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->first, SingleInstance::Outcome::handed_over);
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
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->first, SingleInstance::Outcome::primary);
}

}  // namespace
}  // namespace omvi::platform::gtk
