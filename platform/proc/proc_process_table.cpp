/*
 * Answers questions about processes by reading a /proc tree afresh on each call, with nothing
 * cached. process() reads one process and is the base of the rest: snapshot() applies it to the
 * numeric folder names, parent_chain() follows it upwards, and descendants() builds a child map
 * from one snapshot. Processes may come and go meanwhile, so an entry that cannot be read counts
 * as absent.
 */
#include "platform/proc/proc_process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace omvi::platform::proc {
namespace {

namespace fs = std::filesystem;
using audio::device::ProcessInfo;

// Reads a small /proc file whole. A process may end between the open and the
// read, which then fails (ESRCH): that is an answer (the process is gone), not
// an error to throw, so plain reads are used rather than a stream whose buffer
// throws on a failed read.
bool read_file(const fs::path& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOFOLLOW makes the
  // open fail if the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Succeeds when the whole text is one number that fits an int: "12" passes, while "12a", "" and
// "self" do not.
bool parse_int(std::string_view text, int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

class ProcProcessTable final : public audio::device::ProcessTable {
 public:
  explicit ProcProcessTable(std::string root) : root_(std::move(root)) {}

  std::optional<ProcessInfo> process(int pid) const override {
    if (pid <= 0) return std::nullopt;
    fs::path dir = fs::path(root_) / std::to_string(pid);
    std::string stat;
    ProcessInfo info;
    info.pid = pid;
    // The stat file decides whether the process exists for the caller. The command line and
    // executable read below are optional and stay empty when they cannot be read.
    if (!read_file(dir / "stat", stat) || !parse_proc_stat(stat, info.comm, info.parent_pid)) return std::nullopt;
    std::string cmdline;
    if (read_file(dir / "cmdline", cmdline)) {
      std::size_t start = 0;
      // Arguments end with a NUL byte. "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
      // and the final NUL adds none. A last argument without a NUL runs to the end of the text.
      while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        info.cmdline.emplace_back(cmdline.substr(start, end - start));
        start = end + 1;
      }
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) info.executable = exe.string();
    return info;
  }

  std::vector<ProcessInfo> snapshot() const override {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    // The error_code forms end the walk on failure instead of throwing, so the processes found so
    // far are still returned.
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      int pid = 0;
      if (!parse_int(it->path().filename().string(), pid)) continue;
      if (auto p = process(pid)) out.push_back(std::move(*p));
    }
    return out;
  }

  std::vector<int> parent_chain(int pid) const override {
    std::vector<int> chain;
    // Starting with pid itself, the set stops the walk when a parent repeats. A parent pid of 0
    // ends it too.
    std::set<int> seen{pid};
    int current = pid;
    while (true) {
      auto info = process(current);
      if (!info || info->parent_pid <= 0 || !seen.insert(info->parent_pid).second) break;
      chain.push_back(info->parent_pid);
      current = info->parent_pid;
    }
    return chain;
  }

  std::vector<int> descendants(int pid) const override {
    std::multimap<int, int> children;
    for (const auto& p : snapshot()) children.emplace(p.parent_pid, p.pid);
    std::vector<int> out;
    std::set<int> seen{pid};
    std::vector<int> todo{pid};
    while (!todo.empty()) {
      int parent = todo.back();
      todo.pop_back();
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        if (!seen.insert(it->second).second) continue;
        out.push_back(it->second);
        todo.push_back(it->second);
      }
    }
    return out;
  }

 private:
  std::string root_;
};

}  // namespace

bool parse_proc_stat(const std::string& text, std::string& comm, int& parent_pid) {
  // "<pid> (<comm>) <state> <ppid> ...": comm ends at the last ')'.
  std::size_t open = text.find('(');
  // A name may itself hold ")", so the search runs from the end: "42 (my (odd) prog) S 7" gives
  // the name "my (odd) prog" and parent 7.
  std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return false;
  return parse_int(ppid, parent_pid);
}

std::unique_ptr<audio::device::ProcessTable> make_proc_process_table(std::string proc_root) {
  return std::make_unique<ProcProcessTable>(std::move(proc_root));
}

}  // namespace omvi::platform::proc
