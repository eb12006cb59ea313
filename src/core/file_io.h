// Whole-file reads and atomic replacement of small state files ("tab.json",
// "analytics.json", "turned-down.json", settings).
#pragma once

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace omvi::core {

struct FileError {
  std::error_code code;  // errno value in the generic category
  std::string message;   // what failed, with the path
};

// Replaces `path` with `data` so that a reader (or a crash) sees either the old
// or the new content, never a mix: a temporary file in the same directory is
// written, flushed to disk and renamed over `path`, and the directory is flushed.
// Missing parent directories are created (0700). The file gets `mode`. Blocking:
// a plain thread or the runtime's blocking pool.
Result<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                          std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);

// Removes what write_file_atomic leaves in `dir` when the program is killed
// mid-write: regular files named ".NAME.tmp-XXXXXX" (six letters or digits)
// last written more than `older_than` ago, so that a write still under way in
// another process is left alone. Links, directories and other names are never
// touched. Returns how many were removed; a missing directory removes none.
// Blocking: called at start for the program's own directories.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     std::chrono::seconds older_than = std::chrono::minutes(10));

// Reads a whole file of at most `max_bytes` (larger files are an error, so a
// corrupt or hostile file cannot exhaust memory). A missing file is an error
// with code `no_such_file_or_directory`. Blocking.
Result<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes = 16 << 20);

}  // namespace omvi::core
