/*
 * Stamps a message with the time and thread of the caller and renders the record as one UTC line;
 * also supplies a sink that discards. Stamping and formatting are separate steps, so a record can
 * be formatted later, on another thread, and still show where it began.
 */
#include "core/log.h"

#include "core/named_thread.h"

#include <cstdio>
#include <ctime>

namespace omvi::core {

const char* to_string(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "?";
}

LogRecord make_log_record(LogLevel level, std::string_view area, std::string_view message) {
  // area and message are stored as views, so the record must not outlive the caller's text.
  return LogRecord{std::chrono::system_clock::now(), level, current_thread_name(), area, message};
}

std::string format_log_line(const LogRecord& r) {
  using namespace std::chrono;
  const auto t = system_clock::to_time_t(r.time);
  const auto ms = duration_cast<milliseconds>(r.time.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  std::string line;
  line.reserve(48 + r.thread.size() + r.area.size() + r.message.size());
  line += stamp;
  line += ' ';
  line += to_string(r.level);
  if (!r.thread.empty()) {
    line += " [";
    line += r.thread;
    line += ']';
  }
  line += ' ';
  line += r.area;
  line += ": ";
  // Without the cast, bytes of UTF-8 letters would be negative where char is signed and turn into
  // spaces.
  for (char c : r.message) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  line += '\n';
  return line;
}

namespace {
class NullLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view) noexcept override {}
};
}  // namespace

LogSink& null_log_sink() {
  static NullLogSink sink;
  return sink;
}

}  // namespace omvi::core
