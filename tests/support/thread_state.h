// What the kernel says about this process's threads, read from /proc: for
// tests that act once another thread is known to block (it sleeps in the
// kernel, as on a futex) or has gone (a detached thread that finished).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace omvi::testing {

// The calling thread's kernel id.
inline pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process is asleep in the kernel (state S).
// False once it has ended.
inline bool thread_is_asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Threads of this process named `name`. The kernel keeps only the first 15
// bytes of a thread's name (NamedThread cuts it there), so a longer name is
// compared by those: a full name never matches, and a wait for its thread to
// end would pass at once.
inline std::size_t threads_named(std::string_view name) {
  name = name.substr(0, 15);
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

}  // namespace omvi::testing
