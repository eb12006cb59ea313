// Diagnostic lines on standard error, for runs from a terminal.
#pragma once

#include "core/log.h"

#include <memory>
#include <mutex>

namespace omvi::core {

class StderrLogSink final : public LogSink {
 public:
  explicit StderrLogSink(LogLevel min_level = LogLevel::info) : min_level_(min_level) {}

  // Any thread.
  void write(LogLevel level, std::string_view area, std::string_view message) noexcept override;
  void write_record(const LogRecord& r) noexcept override;

  // A sink when standard error is a terminal, else nullptr.
  static std::unique_ptr<StderrLogSink> if_terminal(LogLevel min_level = LogLevel::info);

 private:
  const LogLevel min_level_;
  std::mutex mutex_;
};

}  // namespace omvi::core
