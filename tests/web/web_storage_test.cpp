// The pages' website data across two starts of the program: a first process
// writes local storage in one window, another window of it reads the value
// (the pages share one web context), and the process ends; a second start
// with the same data directory reads it back. Also: the pages' preferred
// languages come from the locale environment of the process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/web/page_stand_in.h"

extern char** environ;

namespace omvi::testing {
namespace {

using desktop::Json;

constexpr const char* kRoleVariable = "OMVI_WEB_STORAGE_ROLE";
constexpr const char* kTokenVariable = "OMVI_WEB_STORAGE_TOKEN";
constexpr const char* kIdentifierVariable = "OMVI_WEB_STORAGE_IDENTIFIER";

std::vector<desktop::WindowConfig> two_windows() {
  return {window("main", "index.html", 880, 560, false), window("panel", "panel.html", 396, 680, true)};
}

// Runs this test program again with `filter` and the extra environment; its exit status.
int run_child(const std::string& filter, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first start, in a process of its own (run by the test below).
TEST(WebStorageFirstStart, WritesStorageSharedByItsWindows) {
  const char* role = std::getenv(kRoleVariable);
  if (!role || std::string(role) != "first") GTEST_SKIP() << "the first start of WebStorage.KeptAcrossStarts";
  const std::string token = std::getenv(kTokenVariable);
  DesktopHarness h(two_windows(), std::getenv(kIdentifierVariable), false, embedded_pages());
  StandIn stand_in;
  h.set_stand_in([&](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages_of(app, {"index.html", "panel.html"});
    // Languages from LANGUAGE (the locale, de_AT, is not the C one), as the test below set it.
    // (WebKit shows pages only the first.)
    auto langs = evaluate_in_page(app, "index.html", "return [navigator.language, navigator.languages];");
    ASSERT_TRUE(langs);
    EXPECT_EQ(*langs, (Json{"de-AT", {"de-AT"}}));

    ASSERT_TRUE(evaluate_in_page(app, "index.html", "localStorage.setItem('omvi.kept', " + Json(token).dump() + "); return true;"));
    auto seen = wait_in_page(app, "panel.html", "return localStorage.getItem('omvi.kept');",
                             [&](const Json& j) { return j == token; });
    EXPECT_TRUE(seen && *seen == token);
  });
}

TEST(WebStorage, KeptAcrossStartsInTheProgramsDataDirectory) {
  WebsiteDataDir data("omvi-web-storage");
  const std::string identifier = "com.ulmar.omvi.test-storage-" + std::to_string(::getpid());
  const std::string token = "kept-" + std::to_string(::getpid());
  ::setenv(kIdentifierVariable, identifier.c_str(), 1);
  ASSERT_EQ(run_child("WebStorageFirstStart.*",
                      {std::string(kRoleVariable) + "=first", std::string(kTokenVariable) + "=" + token,
                       "LANGUAGE=de_AT.UTF-8:fr", "LC_ALL=", "LC_MESSAGES=", "LANG=de_AT.UTF-8"}),
            0);
  // The website data lives in the program's data directory.
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / identifier / "webkit"));

  // The second start: this process, whose web context is new.
  DesktopHarness h(two_windows(), identifier, false, embedded_pages());
  StandIn stand_in;
  h.set_stand_in([&](desktop::CommandRequest& r) { return stand_in(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages_of(app, {"index.html"});
    // The test services run in the C locale: the pages get English, not "C".
    if (const char* lang = std::getenv("LANG"); lang && std::string(lang).starts_with("C") && !std::getenv("LANGUAGE") &&
                                                !std::getenv("LC_ALL") && !std::getenv("LC_MESSAGES")) {
      auto language = evaluate_in_page(app, "index.html", "return navigator.language;");
      EXPECT_TRUE(language && *language == "en-US") << (language ? language->dump() : "no answer");
    }
    auto kept = wait_in_page(app, "index.html", "return localStorage.getItem('omvi.kept');",
                             [&](const Json& j) { return j == token; });
    EXPECT_TRUE(kept && *kept == token);
  });
}

}  // namespace
}  // namespace omvi::testing
