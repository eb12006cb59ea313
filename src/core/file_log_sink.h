// Diagnostic lines appended to a size-capped file ("omvi.log" in the data
// directory). When the file would grow past `max_bytes` it is renamed to
// "omvi.log.1" (older ones shift up to `num_rotated`) and a new one is begun, so
// the logs never take more than (num_rotated + 1) * max_bytes. Writes are
// synchronous; wrap in a BackgroundLogSink so callers never wait on the disk.
// A file that cannot be opened or written drops lines and never throws.
#pragma once

#include "core/log.h"

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace omvi::core {

struct FileLogOptions {
  std::uint64_t max_bytes = 1024 * 1024;
  int num_rotated = 2;
  LogLevel min_level = LogLevel::info;
};

class FileLogSink final : public LogSink {
 public:
  // Creates `path`'s directory (0700) when missing; the file is 0600.
  explicit FileLogSink(std::filesystem::path path, FileLogOptions options = {});
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  // Any thread.
  void write(LogLevel level, std::string_view area, std::string_view message) noexcept override;
  void write_record(const LogRecord& r) noexcept override;

  // Lines that could not be written. Any thread.
  std::uint64_t num_dropped() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  bool open_locked();
  void rotate_locked();

  const std::filesystem::path path_;
  const FileLogOptions options_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace omvi::core
