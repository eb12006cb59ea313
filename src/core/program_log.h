// The program's log: "omvi.log" (size-capped, rotated) in the data directory, and
// standard error when it is a terminal, written by a background thread so that
// no caller waits on the disk.
#pragma once

#include "core/background_log_sink.h"
#include "core/file_log_sink.h"
#include "core/stderr_log_sink.h"
#include "core/tee_log_sink.h"

#include <filesystem>
#include <memory>

namespace omvi::core {

class ProgramLog {
 public:
  static constexpr const char* kFileName = "omvi.log";

  // `data_dir` is created when missing. `min_level` applies to both outputs.
  explicit ProgramLog(const std::filesystem::path& data_dir, LogLevel min_level = LogLevel::info,
                      std::uint64_t max_file_bytes = 1024 * 1024);
  // Writes what is queued.
  ~ProgramLog() = default;

  // The sink to hand to every component. Any thread.
  LogSink& sink() { return *background_; }
  // Waits until everything written so far is out. Any thread.
  void flush() { background_->flush(); }
  const std::filesystem::path& file() const { return file_->path(); }

 private:
  std::unique_ptr<FileLogSink> file_;
  std::unique_ptr<StderrLogSink> stderr_;
  std::unique_ptr<TeeLogSink> tee_;
  std::unique_ptr<BackgroundLogSink> background_;  // last: stops first
};

}  // namespace omvi::core
