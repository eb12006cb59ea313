#include "core/file_log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace omvi::core {

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::filesystem::path rotated(const std::filesystem::path& p, int i) {
  return p.string() + "." + std::to_string(i);
}

}  // namespace

FileLogSink::FileLogSink(std::filesystem::path path, FileLogOptions options)
    : path_(std::move(path)), options_(options) {
  std::lock_guard lock(mutex_);
  open_locked();
}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogSink::open_locked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (!ec) ::chmod(path_.parent_path().c_str(), 0700);
  }
  // Only in a directory of our own that nobody else may write to: another user
  // who could would be able to swap the log for something else between opens.
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid() ||
      (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  // Never through a link planted at the log's name; an older log keeps its
  // content but not a looser mode.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  ::fchmod(fd_, 0600);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void FileLogSink::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (options_.num_rotated <= 0) {
    std::filesystem::remove(path_, ec);
  } else {
    std::filesystem::remove(rotated(path_, options_.num_rotated), ec);
    for (int i = options_.num_rotated - 1; i >= 1; --i) {
      std::filesystem::rename(rotated(path_, i), rotated(path_, i + 1), ec);
    }
    std::filesystem::rename(path_, rotated(path_, 1), ec);
  }
  open_locked();
}

void FileLogSink::write(LogLevel level, std::string_view area, std::string_view message) noexcept {
  write_record(make_log_record(level, area, message));
}

void FileLogSink::write_record(const LogRecord& r) noexcept {
  if (r.level < options_.min_level) return;
  try {
    const std::string line = format_log_line(r);
    std::lock_guard lock(mutex_);
    if (!open_locked()) {
      ++dropped_;
      return;
    }
    if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate_locked();
    if (fd_ < 0 || !write_all(fd_, line)) {
      ++dropped_;
      return;
    }
    size_ += line.size();
  } catch (...) {
    // Out of memory while formatting: drop the line.
  }
}

std::uint64_t FileLogSink::num_dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace omvi::core
