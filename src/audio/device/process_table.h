// The process table as the audio code needs it: matching another program's
// streams to its process tree, and naming a program. Realised on /proc in
// platform/proc.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace omvi::audio::device {

struct ProcessInfo {
  int pid = 0;
  int parent_pid = 0;
  std::string comm;                  // the kernel's short name
  std::vector<std::string> cmdline;  // the arguments, argv[0] first
  std::string executable;            // resolved path of the image; empty when unreadable
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // One process, or none when it is gone or unreadable. Any thread.
  virtual std::optional<ProcessInfo> process(int pid) const = 0;
  // Every readable process, in no particular order.
  virtual std::vector<ProcessInfo> snapshot() const = 0;
  // The parents of `pid`, nearest first, ending before pid 0; stops at a loop.
  virtual std::vector<int> parent_chain(int pid) const = 0;
  // Every process whose parent chain contains `pid` (not `pid` itself).
  virtual std::vector<int> descendants(int pid) const = 0;
};

}  // namespace omvi::audio::device
