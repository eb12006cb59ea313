// Passes every line to several sinks, keeping its time and thread.
#pragma once

#include "core/log.h"

#include <vector>

namespace omvi::core {

class TeeLogSink final : public LogSink {
 public:
  // The sinks must outlive the tee; null entries are skipped.
  explicit TeeLogSink(std::vector<LogSink*> sinks) : sinks_(std::move(sinks)) {}

  // Any thread.
  void write(LogLevel level, std::string_view area, std::string_view message) noexcept override {
    write_record(make_log_record(level, area, message));
  }
  void write_record(const LogRecord& r) noexcept override {
    for (LogSink* s : sinks_) {
      if (s) s->write_record(r);
    }
  }

 private:
  std::vector<LogSink*> sinks_;
};

}  // namespace omvi::core
