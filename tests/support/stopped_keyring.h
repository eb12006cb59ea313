// The test services' keyring daemon as a test can stall it: its pid (from the
// services' directory) and a scope during which it is stopped (SIGSTOP), as a
// keyring that no longer answers. The daemon is continued however the test
// ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace omvi::testing {

// 0 outside scripts/services.sh.
inline pid_t services_keyring_pid() {
  const char* dir = std::getenv("OMVI_SERVICES_DIR");
  if (!dir) return 0;
  std::ifstream in(std::string(dir) + "/keyring.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class StoppedDaemon {
 public:
  explicit StoppedDaemon(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedDaemon() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  StoppedDaemon(const StoppedDaemon&) = delete;
  StoppedDaemon& operator=(const StoppedDaemon&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

}  // namespace omvi::testing
