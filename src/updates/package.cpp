/*
 * Reads, unpacks and builds update packages with libzip. Reading and extracting share one path:
 * open_zip wraps the caller's bytes, then index_zip checks the entries and records names, sizes
 * and zip indices before any content is used. read_package goes on to parse the manifest and
 * returns the index; extract_package repeats the open and the checks itself, so it does not rely
 * on an earlier read_package, and then streams the entries to disk. write_package goes the other
 * way, turning a sorted folder tree plus a generated manifest into a zip with Unix modes that
 * index_zip accepts.
 */
#include "updates/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/json.h"
#include "updates/semver.h"

namespace omvi::updates {
namespace {

namespace fs = std::filesystem;

struct ZipCloser {
  // Discarding drops pending changes instead of writing them, so an early return from
  // write_package leaves no half-built archive behind.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// The source points into `bytes` without copying (the 0 tells libzip not to free them), so the
// caller's buffer must outlive the returned archive.
Result<ZipPtr, std::string> open_zip(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return unexpected(std::string("the package cannot be read"));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!archive) {
    // The archive owns the source only once the open succeeds; after a failure it is still ours to
    // free.
    zip_source_free(source);
    return unexpected(std::string("the package is not a readable zip"));
  }
  return ZipPtr(archive);
}

// Walks the name part by part. "a//x" gives the parts "a" and "" and is refused at the second;
// "bin/" loses its one trailing slash first and passes as "bin".
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  std::string_view rest = name;
  if (rest.back() == '/') rest.remove_suffix(1);  // a directory
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

struct Indexed {
  PackageIndex index;
  // Grows in step with index.entries: order[k] is the zip index of entries[k], which is how
  // read_entry's callers and extract_package find the content.
  std::vector<zip_uint64_t> order;  // zip indices of the entries
};

// Works from the zip's directory data alone and unpacks nothing. The first bad entry fails the
// whole index.
Result<Indexed, std::string> index_zip(zip_t* z, const PackageLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return unexpected(std::string("the package is not a readable zip"));
  if (static_cast<std::uint64_t>(count) > limits.max_files) return unexpected(std::string("the package holds too many files"));
  Indexed out;
  std::set<std::string> names;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip fills the fields it can and flags them in `valid`; name and size mean nothing without
    // their flags.
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return unexpected(std::string("the package has an unreadable entry"));
    std::string name = st.name;
    if (!is_safe_name(name)) return unexpected("the package has an unsafe entry name: " + name);
    // The key drops the trailing slash so that a file "a" and a folder "a/" count as the same
    // name; both would land on the same path.
    std::string key = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    if (!names.insert(key).second) return unexpected("the package names an entry twice: " + key);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0)
      return unexpected(std::string("the package has an unreadable entry"));
    bool executable = false;
    // The mode sits in the upper 16 bits only for entries marked as Unix. Others keep executable =
    // false.
    if (opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = attributes >> 16;
      const mode_t type = mode & S_IFMT;
      const bool dir = name.back() == '/';
      // A zero type is accepted, as some archives store only permission bits. Otherwise the type
      // must agree with the trailing slash: S_IFDIR with "bin/", S_IFREG with "bin/omvi".
      if (type != 0 && !(type == S_IFREG && !dir) && !(type == S_IFDIR && dir))
        return unexpected("the package holds a link or special file: " + name);
      executable = (mode & 0111) != 0;
    }
    if (name.back() == '/' && st.size != 0) return unexpected("the package has a directory with content: " + name);
    total += st.size;
    if (total > limits.max_unpacked_bytes) return unexpected(std::string("the package unpacks to more than allowed"));
    out.index.entries.push_back({std::move(name), st.size, executable});
    out.order.push_back(i);
  }
  // Every parent of an entry must not itself be a file entry.
  for (const auto& e : out.index.entries) {
    std::string_view n = e.name;
    if (n.back() == '/') n.remove_suffix(1);
    for (auto slash = n.find('/'); slash != std::string_view::npos; slash = n.find('/', slash + 1)) {
      const std::string parent(n.substr(0, slash));
      const auto it = std::find_if(out.index.entries.begin(), out.index.entries.end(),
                                   [&](const PackageEntry& x) { return x.name == parent; });
      if (it != out.index.entries.end()) return unexpected("the package uses a file as a folder: " + parent);
    }
  }
  return out;
}

// Allocates `size` bytes up front, so the caller must bound it first, as read_manifest does with
// its 4096-byte limit.
Result<std::string, std::string> read_entry(zip_t* z, zip_uint64_t index, std::uint64_t size) {
  ZipFilePtr file(zip_fopen_index(z, index, 0));
  if (!file) return unexpected(std::string("the package has an unreadable entry"));
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  const zip_int64_t n = size ? zip_fread(file.get(), out.data(), size) : 0;
  char extra;
  // The one-byte read past the end must return 0. A positive result means the entry is longer than
  // declared, a negative one that libzip found an error on reaching the end.
  if (n < 0 || static_cast<std::uint64_t>(n) != size || zip_fread(file.get(), &extra, 1) != 0)
    return unexpected(std::string("the package has an entry whose size is wrong"));
  return out;
}

// Stops at the first entry with the manifest's name; index_zip has already refused duplicates, so
// there is no second one to consider.
Result<PackageManifest, std::string> read_manifest(zip_t* z, const Indexed& indexed) {
  for (std::size_t k = 0; k < indexed.index.entries.size(); ++k) {
    const auto& e = indexed.index.entries[k];
    if (e.name != kManifestName) continue;
    if (e.size > 4096) return unexpected(std::string("the package manifest is too large"));
    auto text = read_entry(z, indexed.order[k], e.size);
    if (!text) return unexpected(text.error());
    auto json = core::parse_json(*text, {.max_depth = 4});
    if (!json || !json->is_object()) return unexpected(std::string("the package manifest does not read"));
    PackageManifest m;
    // Each key is paired with the member it fills. All three must be present as strings; further
    // keys are ignored, and only the version's form is checked.
    for (auto [key, out] : {std::pair{"version", &m.version}, {"target", &m.target}, {"arch", &m.arch}}) {
      const auto it = json->find(key);
      if (it == json->end() || !it->is_string()) return unexpected(std::string("the package manifest does not read"));
      *out = it->get<std::string>();
    }
    if (!parse_semver(m.version)) return unexpected(std::string("the package manifest's version is not a version"));
    return m;
  }
  return unexpected(std::string("the package has no manifest"));
}

// write() may take only part of the data, so the view shrinks by what was accepted and the loop
// goes on. A call interrupted by a signal is repeated.
Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(std::string("writing the update failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<PackageIndex, std::string> read_package(std::span<const std::uint8_t> zip, const PackageLimits& limits) {
  auto z = open_zip(zip);
  if (!z) return unexpected(z.error());
  auto indexed = index_zip(z->get(), limits);
  if (!indexed) return unexpected(indexed.error());
  auto manifest = read_manifest(z->get(), *indexed);
  if (!manifest) return unexpected(manifest.error());
  indexed->index.manifest = std::move(*manifest);
  // The index holds its own strings, so it stays valid after the archive and the caller's bytes
  // are gone.
  return std::move(indexed->index);
}

// Does not look for a manifest: a zip without one still unpacks, and a manifest present is written
// out like any other file. An error stops the loop and leaves the files already written in `dir`.
Result<void, std::string> extract_package(std::span<const std::uint8_t> zip, const fs::path& dir,
                                          const PackageLimits& limits) {
  auto z = open_zip(zip);
  if (!z) return unexpected(z.error());
  auto indexed = index_zip(z->get(), limits);
  if (!indexed) return unexpected(indexed.error());
  for (std::size_t k = 0; k < indexed->index.entries.size(); ++k) {
    const auto& e = indexed->index.entries[k];
    const fs::path target = dir / fs::path(e.name).relative_path();
    std::error_code ec;
    if (e.name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) return unexpected("unpacking the update failed: " + ec.message());
      continue;
    }
    // A zip need not list its folders, so "bin/omvi" may arrive without a "bin/" entry.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return unexpected("unpacking the update failed: " + ec.message());
    // Opened before the target file, so an unreadable entry neither leaves an empty file nor needs
    // a descriptor closed.
    ZipFilePtr file(zip_fopen_index(z->get(), indexed->order[k], 0));
    if (!file) return unexpected(std::string("the package has an unreadable entry"));
    // O_EXCL makes an existing target an error rather than overwriting it. Of the packaged mode
    // only the executable flag survives; the umask then applies.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          e.executable ? 0755 : 0644);
    if (fd < 0) return unexpected(std::string("unpacking the update failed: ") + std::strerror(errno));
    // In chunks, counting: an entry never yields more than its header said.
    Result<void, std::string> written;
    std::uint64_t got = 0;
    std::string chunk(64 << 10, '\0');
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
      // Tested before the write, so surplus bytes do not reach the disk. An entry of 100000 bytes
      // arrives as at most 65536 bytes per read, and `got` must end at exactly 100000.
      if (n < 0 || got + static_cast<std::uint64_t>(n) > e.size) {
        written = unexpected(std::string("the package has an entry whose size is wrong"));
        break;
      }
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
      written = write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      if (!written) break;
    }
    if (written && got != e.size) written = unexpected(std::string("the package has an entry whose size is wrong"));
    // The flush is skipped after a failed write, and the descriptor is closed on both paths before
    // either error is returned.
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) return written;
    if (!synced) return unexpected(std::string("flushing the update failed: ") + std::strerror(errno));
  }
  return {};
}

Result<void, std::string> write_package(const fs::path& tree, const std::string& version, const fs::path& out) {
  // Comes first so that a bad version fails before the output is opened.
  if (!parse_semver(version)) return unexpected("not a version: " + version);
  int error = 0;
  ZipPtr z(zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!z) return unexpected("cannot create " + out.string());
  std::error_code ec;
  std::vector<fs::path> paths;
  // A failed increment sets `ec` and ends the loop, so the check after it tells an error from a
  // finished walk.
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  if (ec) return unexpected("cannot read " + tree.string() + ": " + ec.message());
  // Directory order is unspecified. Sorting makes the entry order repeatable and puts a folder
  // ahead of its contents.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string name = p.lexically_relative(tree).generic_string();
    if (name == kManifestName) return unexpected("the tree already holds " + std::string(kManifestName));
    // Looks at the link itself, not at what it points to, so links reach the error branch.
    const auto status = fs::symlink_status(p);
    zip_int64_t index;
    mode_t mode;
    if (fs::is_directory(status)) {
      index = zip_dir_add(z.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
      mode = S_IFDIR | 0755;
    } else if (fs::is_regular_file(status)) {
      // The file's content is read when the archive is closed, so the tree must stay in place
      // until then.
      zip_source_t* src = zip_source_file(z.get(), p.c_str(), 0, -1);
      if (!src) return unexpected("cannot read " + p.string());
      index = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      mode = S_IFREG | (exec ? 0755 : 0644);
    } else {
      return unexpected("not a file or folder: " + p.string());
    }
    // The mode goes into the upper 16 bits, where index_zip reads it back.
    if (index < 0 || zip_file_set_external_attributes(z.get(), index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
      return unexpected("cannot add " + name);
  }
  core::Json manifest = {{"version", version}, {"target", kTarget}, {"arch", kArch}};
  const std::string text = core::dump_json(manifest);
  // zip_close reads the buffer: it must live until then (freed by libzip: copy it).
  // The copy is ours until a source holds it, the source until the archive does.
  void* copy = std::malloc(text.size());
  if (!copy) return unexpected(std::string("cannot add the manifest"));
  std::memcpy(copy, text.data(), text.size());
  // The last argument hands the buffer to libzip, which releases it with free(); that is why it
  // comes from malloc.
  zip_source_t* src = zip_source_buffer(z.get(), copy, text.size(), 1);
  if (!src) {
    std::free(copy);
    return unexpected(std::string("cannot add the manifest"));
  }
  const zip_int64_t index = zip_file_add(z.get(), std::string(kManifestName).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(src);
  if (index < 0 || zip_file_set_external_attributes(z.get(), index, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644) << 16) != 0)
    return unexpected(std::string("cannot add the manifest"));
  // A successful zip_close frees the handle, so ZipPtr must let go first. After a failure the
  // handle is still ours: its message is copied before the discard.
  zip_t* raw = z.release();
  if (zip_close(raw) != 0) {
    std::string why = zip_strerror(raw);
    zip_discard(raw);
    return unexpected("cannot write " + out.string() + ": " + why);
  }
  return {};
}

}  // namespace omvi::updates
