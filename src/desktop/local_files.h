// Local files the pages may load (the video of the player window), served
// with HTTP byte ranges. Only files the program itself has put on the
// allow-list are reachable, each by the exact path it was given: a page
// cannot name any other file, nor a folder, nor a pattern. The desktop
// realisation serves them under an address base of its own (see
// local_file_url) and answers each request with answer_local_file().
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace omvi::desktop {

// The address a page loads a local file by: `base`, "/", and the path with
// every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( ) percent-encoded (what the
// bridge's convertFileSrc writes, with JavaScript's encodeURIComponent).
std::string local_file_url(std::string_view base, std::string_view path);

// The path in such an address (or request target) under `base`, query and
// fragment dropped. None when it lies under another base, has a bad escape,
// or decodes to a NUL byte.
std::optional<std::string> local_file_path(std::string_view base, std::string_view url);

// The allow-list. Starts empty; files only ever join it, for the life of the
// desktop.
class LocalFileScope {
 public:
  // Any thread. Puts the file `path` on the list, taken literally: no
  // folder, no pattern. Fails for an empty path or one holding a NUL byte.
  // Whether the file exists is checked when a page asks for it.
  Result<void, std::string> allow(const std::string& path);
  // Any thread. What to open for the path a page asked for: the allowed
  // path made absolute when it was allowed. None when it is not on the list.
  std::optional<std::filesystem::path> find(std::string_view requested) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> allowed_;
};

// Bytes of an open file from an offset on, no more than a given count.
// Move-only; closes the file when it goes.
class FileSlice {
 public:
  FileSlice() = default;
  FileSlice(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), remaining_(length) {}
  ~FileSlice();
  FileSlice(FileSlice&& other) noexcept;
  FileSlice& operator=(FileSlice&& other) noexcept;
  FileSlice(const FileSlice&) = delete;
  FileSlice& operator=(const FileSlice&) = delete;

  // One thread at a time. Up to `n` bytes into `out`, 0 at the end of the
  // slice (or when the file became shorter); the system's error text when a
  // read fails.
  Result<std::size_t, std::string> read(void* out, std::size_t n);
  std::uint64_t remaining() const { return remaining_; }

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
};

struct LocalFileResponse {
  int status = 404;
  std::string reason;        // "OK", "Partial Content", "Forbidden", ...
  std::string content_type;  // the file's, by its extension; "text/plain" for errors
  // Content-Length, Accept-Ranges, and Content-Range for 206 and 416.
  std::vector<std::pair<std::string, std::string>> headers;
  FileSlice body;  // the bytes to send (none for HEAD and errors)
  std::string error;  // why a request failed, for the log
};

// The answer to a page's request for the file `path` (as the address
// carried it) with `method` and the Range header `range` (none: no header):
// - 403 for a path not on the list (whether or not such a file exists);
// - 404 for an allowed path that is no readable regular file now;
// - 405 for methods other than GET and HEAD;
// - 416 with "Content-Range: bytes */SIZE" for an unsatisfiable range;
// - 200 or 206 as resolve_byte_range() decides, the body read lazily from
//   the open file (never the whole file in memory).
// Any thread.
LocalFileResponse answer_local_file(const LocalFileScope& scope, std::string_view path, std::string_view method,
                                    std::optional<std::string_view> range);

}  // namespace omvi::desktop
