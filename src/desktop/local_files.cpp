/*
 * Builds and decodes page addresses for local files, keeps the allow-list, and answers requests
 * with an open descriptor instead of loaded bytes. A request's decoded path is looked up by its
 * exact text, and only the stored absolute path is ever opened. From that open on, type, size and
 * bytes come from one descriptor, which passes from a guard to the response's body slice. The map
 * is the only state shared between threads; its lock covers a lookup or an insert, never file
 * access.
 */
#include "desktop/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "desktop/asset_source.h"
#include "desktop/byte_range.h"

namespace omvi::desktop {
namespace {

// The strchr search also matches the terminator of its list, so a NUL byte counts as unreserved
// here; local_file_url excludes it separately.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("-_.!~*'()", c) != nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Closes a descriptor unless it was handed on.
struct FdGuard {
  int fd;
  // Covers the returns after a successful open, including HEAD, where no slice takes the
  // descriptor over.
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

LocalFileResponse failure(int status, std::string reason, std::string error) {
  LocalFileResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain";
  r.headers = {{"Content-Length", "0"}};
  r.error = std::move(error);
  return r;
}

}  // namespace

std::string local_file_url(std::string_view base, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(base);
  url += '/';
  for (const char ch : path) {
    // The shift below needs an unsigned value: 0xC3 gives digits 12 and 3, so "%C3", while a
    // negative char would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) && c != '\0') {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::optional<std::string> local_file_path(std::string_view base, std::string_view url) {
  // The slash belongs to the prefix, so a base followed directly by other characters does not
  // match.
  const std::string prefix = std::string(base) + "/";
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  url.remove_prefix(prefix.size());
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name.
  url = url.substr(0, url.find_first_of("?#"));
  std::string path;
  path.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      path += url[i];
      continue;
    }
    // Both digits must be present: for "%2" at i = 0, 2 >= 2 rejects it; "%2F" has size 3 and
    // passes.
    if (i + 2 >= url.size()) return std::nullopt;
    const int hi = hex_value(url[i + 1]);
    const int lo = hex_value(url[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path += c;
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  return path;
}

Result<void, std::string> LocalFileScope::allow(const std::string& path) {
  if (path.empty()) return unexpected(std::string("an empty path cannot be allowed"));
  if (path.find('\0') != std::string::npos) return unexpected(std::string("a path with a NUL byte cannot be allowed"));
  std::error_code ec;
  // Fixes a relative path against the working directory of this moment, so a later directory
  // change does not alter which file it names. Links and ".." are not resolved.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return unexpected("cannot allow " + path + ": " + ec.message());
  std::lock_guard lock(mutex_);
  // The key stays the text as given. Allowing the same relative path again from another directory
  // replaces its target.
  allowed_.insert_or_assign(path, std::move(absolute));
  return {};
}

std::optional<std::filesystem::path> LocalFileScope::find(std::string_view requested) const {
  std::lock_guard lock(mutex_);
  auto it = allowed_.find(requested);
  if (it == allowed_.end()) return std::nullopt;
  return it->second;
}

FileSlice::~FileSlice() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with no descriptor and nothing remaining, so its destructor closes nothing
// and its reads return 0.
FileSlice::FileSlice(FileSlice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), remaining_(std::exchange(other.remaining_, 0)) {}

FileSlice& FileSlice::operator=(FileSlice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    remaining_ = std::exchange(other.remaining_, 0);
  }
  return *this;
}

Result<std::size_t, std::string> FileSlice::read(void* out, std::size_t n) {
  if (fd_ < 0 || remaining_ == 0 || n == 0) return std::size_t{0};
  // The minimum is taken in 64 bits before narrowing, so a remainder beyond size_t cannot wrap.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  ssize_t got;
  do {
    // Reads at the slice's own offset and leaves the descriptor's file position alone. A failed
    // read changes neither offset nor remainder.
    got = ::pread(fd_, out, want, static_cast<off_t>(offset_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return unexpected(std::string(std::strerror(errno)));
  if (got == 0) {  // the file became shorter: the slice ends here
    remaining_ = 0;
    return std::size_t{0};
  }
  offset_ += static_cast<std::uint64_t>(got);
  remaining_ -= static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

LocalFileResponse answer_local_file(const LocalFileScope& scope, std::string_view requested, std::string_view method,
                                    std::optional<std::string_view> range) {
  const auto path = scope.find(requested);
  // Checked before the method and before any file access, so a POST for an unlisted path also gets
  // 403.
  if (!path) return failure(403, "Forbidden", "not on the allow-list: " + std::string(requested));
  const bool head = method == "HEAD";
  if (!head && method != "GET") {
    auto r = failure(405, "Method Not Allowed", "method " + std::string(method) + " for " + std::string(requested));
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }

  // Non-blocking so that a FIFO put in the file's place cannot hold the open.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(404, "Not Found", path->string() + ": " + std::strerror(errno));
  FdGuard guard{fd};
  struct stat st {};
  // Asks the descriptor, not the path, so the size and type still describe the file being read if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return failure(404, "Not Found", path->string() + ": " + std::strerror(errno));
  // A folder can be opened read-only, so this check is what refuses it.
  if (!S_ISREG(st.st_mode)) return failure(404, "Not Found", path->string() + ": not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const RangeAnswer answer = resolve_byte_range(range, size);
  if (answer.kind == RangeAnswer::Kind::unsatisfiable) {
    auto r = failure(416, "Range Not Satisfiable", "range " + std::string(range.value_or("")) + " of " +
                                                       std::to_string(size) + " bytes");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    return r;
  }
  LocalFileResponse r;
  r.content_type = content_type_for(path->filename().string());
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Length", std::to_string(answer.span.length));
  if (answer.kind == RangeAnswer::Kind::partial) {
    r.status = 206;
    r.reason = "Partial Content";
    // The header's last byte is inclusive: first 1234 and length 4444 give 1234-5677.
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(answer.span.first) + "-" +
                                                std::to_string(answer.span.first + answer.span.length - 1) + "/" +
                                                std::to_string(size));
  } else {
    r.status = 200;
    r.reason = "OK";
  }
  // For HEAD the guard keeps the descriptor and closes it on return, while the headers match those
  // of GET.
  if (!head) r.body = FileSlice(guard.release(), answer.span.first, answer.span.length);
  return r;
}

}  // namespace omvi::desktop
