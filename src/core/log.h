// Diagnostic lines: short English text prefixed with its area ("playback: ...").
// Library code logs through a LogSink passed in at construction; the program
// installs a sink that writes a size-capped file and, on a terminal, stderr.
// Never log secrets (tokens, keys, session JSON, e-mail addresses), and never
// log from a real-time audio callback.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace omvi::core {

enum class LogLevel { debug, info, warn, error };

const char* to_string(LogLevel level);

// One diagnostic line with where and when it was written.
struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::info;
  std::string_view thread;  // the writing thread's whole name ("" when unnamed)
  std::string_view area;
  std::string_view message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Any thread. `area` is the prefix without the colon ("playback").
  virtual void write(LogLevel level, std::string_view area, std::string_view message) noexcept = 0;
  // Any thread. Sinks that pass lines on (tees, background writers) call this to
  // keep the original time and thread; the default drops them.
  virtual void write_record(const LogRecord& r) noexcept { write(r.level, r.area, r.message); }
};

// "2026-12-16T22:18:01.123Z INFO [omvi-playback] playback: message" plus a
// newline. Line breaks and other control characters inside the message become
// spaces, so one call is one line.
std::string format_log_line(const LogRecord& r);

// A record stamped now on the calling thread.
LogRecord make_log_record(LogLevel level, std::string_view area, std::string_view message);

// A sink that drops everything.
LogSink& null_log_sink();

// A sink bound to an area.
class Logger {
 public:
  Logger(LogSink& sink, std::string area) : sink_(&sink), area_(std::move(area)) {}
  explicit Logger(std::string area) : Logger(null_log_sink(), std::move(area)) {}

  void debug(std::string_view m) const noexcept { sink_->write(LogLevel::debug, area_, m); }
  void info(std::string_view m) const noexcept { sink_->write(LogLevel::info, area_, m); }
  void warn(std::string_view m) const noexcept { sink_->write(LogLevel::warn, area_, m); }
  void error(std::string_view m) const noexcept { sink_->write(LogLevel::error, area_, m); }

  LogSink& sink() const { return *sink_; }
  const std::string& area() const { return area_; }

 private:
  LogSink* sink_;
  std::string area_;
};

}  // namespace omvi::core
