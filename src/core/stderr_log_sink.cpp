/*
 * Turns log records into lines on standard error with direct write() system calls. Both entry
 * points meet in write_record(), which drops records below the minimum level.
 */
#include "core/stderr_log_sink.h"

#include <unistd.h>

#include <cerrno>

namespace omvi::core {

void StderrLogSink::write(LogLevel level, std::string_view area, std::string_view message) noexcept {
  write_record(make_log_record(level, area, message));
}

void StderrLogSink::write_record(const LogRecord& r) noexcept {
  if (r.level < min_level_) return;
  try {
    const std::string line = format_log_line(r);
    // Held until the whole line is out: a partial write would otherwise let another thread's line
    // in between.
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
  }
}

std::unique_ptr<StderrLogSink> StderrLogSink::if_terminal(LogLevel min_level) {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<StderrLogSink>(min_level);
}

}  // namespace omvi::core
