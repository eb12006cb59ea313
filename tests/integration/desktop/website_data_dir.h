// Website data of a test program's own: a private folder as XDG_DATA_HOME,
// where the desktop's web context keeps the pages' storage and caches. A
// process makes its one web context once and keeps it, with the folder it was
// first given, for its whole life; WebKit's helper processes (the network
// process above all, started again whenever a page needs it) write into that
// folder until they end, which is when this process ends. So the folder is one
// per process too, made by the first WebsiteDataDir and removed at the
// process's exit, once the helpers have ended: a folder removed while they
// live comes back ("webkit/storage", the caches' salt). (ctest runs each test
// in a process of its own, so each test has fresh website data.)
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace omvi::testing {

// Ends the WebKit helper processes this process started (children named
// "WebKit…") and waits, up to `limit_ms` each, until they have ended. Call it
// only when no window of WebKit is left. Plain thread.
inline void end_webkit_helpers(int limit_ms = 10000) {
  std::vector<int> helpers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    const int ppid = std::atoi(line.c_str() + close + 4);  // after ") S "
    if (ppid != ::getpid() || comm.rfind("WebKit", 0) != 0) continue;
    // A descriptor of the process itself: a number taken again after the
    // process ended is never signalled.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(name.c_str()), 0));
    if (fd >= 0) helpers.push_back(fd);
  }
  for (int fd : helpers) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, limit_ms);  // readable once the process has ended
    ::close(fd);
  }
}

// Names the process's website data folder and sets XDG_DATA_HOME to it; the
// first one makes the folder (named after `prefix`). Main thread, before the
// harness.
class WebsiteDataDir {
 public:
  explicit WebsiteDataDir(const std::string& prefix = "omvi-website-data") : path_(folder(prefix)) {
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Folder {
    TempDir dir;
    explicit Folder(const std::string& prefix) : dir(prefix) {}
    ~Folder() { end_webkit_helpers(); }  // then dir goes with what is in it
  };
  static const std::filesystem::path& folder(const std::string& prefix) {
    static Folder made(prefix);
    return made.dir.path();
  }

  std::filesystem::path path_;
};

}  // namespace omvi::testing
