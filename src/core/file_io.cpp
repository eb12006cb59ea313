/*
 * Replaces files whole, reads them within a size limit, and clears away temporaries left by
 * interrupted writes. A write fills a hidden temporary beside the target, flushes it and renames
 * it over the target, so a reader opening the path finds the old or the new contents, not a
 * mixture. The cleanup recognises leftovers by the name pattern the writer uses, so the two must
 * change together.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <utility>

namespace omvi::core {

namespace fs = std::filesystem;

namespace {

Unexpected<FileError> error(int err, const std::string& what, const fs::path& path) {
  return unexpected(FileError{std::error_code(err, std::generic_category()),
                              what + " " + path.string() + ": " + std::strerror(err)});
}

// Owns one descriptor and closes it on every return path; a negative value, from a failed open or
// after release(), is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<void, FileError> write_file_atomic(const fs::path& path, std::string_view data, fs::perms mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return error(ec.value(), "cannot create directory", dir);
    ::chmod(dir.c_str(), 0700);
  }
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // Replaces the X's in tmpl itself, so tmp may be taken from it only afterwards. Sharing the
  // target's directory lets rename() replace the target in one step.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return error(errno, "cannot create a temporary file beside", path);
  const fs::path tmp = tmpl;
  // err is passed by value, so the errno of the failed call is captured before unlink() can
  // overwrite it.
  auto fail = [&](int err, const char* what) {
    ::unlink(tmp.c_str());
    return error(err, what, path);
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno, "cannot set the mode of");
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "cannot write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename; otherwise a crash could leave the new name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail(errno, "cannot flush");
  // release() comes first so the destructor cannot close the same number again, which another
  // thread may have reused by then.
  if (::close(fd.release()) != 0) return fail(errno, "cannot close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "cannot replace");
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

namespace {

// ".NAME.tmp-XXXXXX", as mkostemp() fills the template of write_file_atomic.
bool is_temporary_name(const std::string& name) {
  constexpr std::string_view kMark = ".tmp-";
  // The shortest match has 13 characters, such as ".a.tmp-Ab12Cd": a dot, one name character, the
  // mark and six filled-in characters.
  if (name.size() < 1 + 1 + kMark.size() + 6 || name.front() != '.') return false;
  const std::string_view rest(name.data() + name.size() - 6 - kMark.size(), 6 + kMark.size());
  if (!rest.starts_with(kMark)) return false;
  return std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(kMark.size()), rest.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::chrono::seconds older_than) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (const auto& entry : it) {
    if (!is_temporary_name(entry.path().filename().string())) continue;
    // is_regular_file() follows links, hence the separate symlink test.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const auto written = entry.last_write_time(ec);
    // The age limit spares a temporary that a running write may still be filling.
    if (ec || now - written < older_than) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

Result<std::string, FileError> read_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking until the type is known, so a FIFO at the path cannot hang
  // the reader; never through a link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return error(errno, "cannot open", path);
  struct stat st {};
  // Inspects the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0) return error(errno, "cannot inspect", path);
  if (!S_ISREG(st.st_mode)) return error(EINVAL, "not a regular file:", path);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return error(EFBIG, "too large:", path);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file may have grown since fstat: read on, within the limit.
      if (out.size() >= max_bytes + 1) break;
      // The one byte past the limit tells a full file from an oversized one. With 10 bytes read
      // and a limit of 100, the buffer grows to min(4106, 101) = 101.
      out.resize(std::min(out.size() + 4096, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno, "cannot read", path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return error(EFBIG, "too large:", path);
  out.resize(got);
  return out;
}

}  // namespace omvi::core
