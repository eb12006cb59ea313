// Starting the real program as a child process with a chosen environment and
// waiting for it with a time-out.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace omvi::testing {

// A started child process. One that nobody reaped when the object goes (a test
// that failed half-way) is killed and reaped there, so that it neither runs on
// nor writes into the test's folders once they are removed.
struct Child {
  pid_t pid = -1;
  bool reaped = false;

  Child() = default;
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), reaped(other.reaped) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      end();
      pid = std::exchange(other.pid, -1);
      reaped = other.reaped;
    }
    return *this;
  }
  ~Child() { end(); }

  // Whether it still runs; one that ended is reaped.
  bool running() {
    if (pid <= 0 || reaped) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) return true;
    reaped = true;
    return false;
  }

 private:
  void end() {
    if (pid <= 0 || reaped) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
  }
};

// `env` entries replace or (with an empty optional) remove variables of this process's environment.
inline Child spawn_program(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v; else vars.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  return c;
}

// The exit code, or none when the child did not end within `limit` (it is then killed).
inline std::optional<int> wait_exit(Child& c, std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (c.pid <= 0 || c.reaped) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) {
      c.reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) {
      c.reaped = true;  // not a child of ours (any more)
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      c.reaped = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::string program_path() { return OMVI_BINARY_DIR "/omvi"; }

}  // namespace omvi::testing
