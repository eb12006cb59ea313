/*
 * Packs web files into one byte block and serves them from it. The block is the magic, a u32
 * count, then per file a u16 path length and path, a u16 type length and type, the u32 plain and
 * stored sizes, and the brotli bytes, with integers low byte first. write_pack produces this,
 * read_pack_index walks it without decompressing, and PackAssetSource looks entries up and
 * decompresses one on each find. Entries are views into the pack, so its memory must outlive them
 * and the source built from them.
 */
#include "web_assets/web_pack.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace omvi::web_assets {

namespace {

// 0x0102 is written as 02 01, whatever the machine's byte order; Reader::u16 puts it together the
// same way.
void put_u16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v & 0xff));
  out.push_back(std::byte(v >> 8));
}
void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xff));
}
void put_text(std::vector<std::byte>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

// A bounds-checked cursor over the pack.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}
  bool take(std::size_t n, std::span<const std::byte>& out) {
    // Compared with what is left, not as pos_ + n, which could overflow. pos_ never passes the
    // end, so the subtraction cannot wrap. A refused take moves nothing.
    if (n > data_.size() - pos_) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::span<const std::byte> b;
    if (!take(2, b)) return false;
    v = static_cast<std::uint16_t>(std::to_integer<unsigned>(b[0]) | (std::to_integer<unsigned>(b[1]) << 8));
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::span<const std::byte> b;
    if (!take(4, b)) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[i]) << (8 * i);
    return true;
  }
  // The text is a view into the pack, not a copy.
  bool text(std::size_t n, std::string_view& out) {
    std::span<const std::byte> b;
    if (!take(n, b)) return false;
    out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  bool done() const { return pos_ == data_.size(); }

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<std::byte>, std::string> write_pack(const std::vector<PackFile>& files, int quality) {
  std::vector<std::byte> out;
  put_text(out, kPackMagic);
  if (files.size() > std::numeric_limits<std::uint32_t>::max()) return unexpected(std::string("too many files"));
  put_u32(out, static_cast<std::uint32_t>(files.size()));
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    const std::string type = f.content_type.empty() ? desktop::content_type_for(f.path) : f.content_type;
    // Both lengths are stored as u16, so 65,535 bytes is the longest that fits.
    if (f.path.empty() || f.path.size() > 0xffff || type.size() > 0xffff)
      return unexpected("bad path or content type: " + f.path);
    // Lookup goes by path alone, so a second file with the same path could not be told from the
    // first. The set holds views into `files`, which does not change during the loop.
    if (!seen.insert(f.path).second) return unexpected("duplicate path: " + f.path);
    if (f.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return unexpected("file too large: " + f.path);
    // `stored` goes in as the room available and comes back as the length written. Brotli's bound
    // is 0 when it does not fit a size_t, so a guess takes over then; too little room makes the
    // compression fail and is reported.
    std::size_t stored = BrotliEncoderMaxCompressedSize(f.bytes.size());
    if (stored == 0) stored = f.bytes.size() + 1024;
    std::vector<std::byte> compressed(stored);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(f.bytes.data()), &stored,
                               reinterpret_cast<std::uint8_t*>(compressed.data())))
      return unexpected("brotli could not compress " + f.path);
    compressed.resize(stored);
    // The fields from here on must keep the order in which read_pack_index reads them.
    put_u16(out, static_cast<std::uint16_t>(f.path.size()));
    put_text(out, f.path);
    put_u16(out, static_cast<std::uint16_t>(type.size()));
    put_text(out, type);
    put_u32(out, static_cast<std::uint32_t>(f.bytes.size()));
    put_u32(out, static_cast<std::uint32_t>(compressed.size()));
    out.insert(out.end(), compressed.begin(), compressed.end());
  }
  return out;
}

Result<std::vector<PackEntry>, std::string> read_pack_index(std::span<const std::byte> pack) {
  Reader r(pack);
  std::string_view magic;
  if (!r.text(kPackMagic.size(), magic) || magic != kPackMagic) return unexpected(std::string("not a web pack"));
  std::uint32_t count = 0;
  if (!r.u32(count)) return unexpected(std::string("truncated pack header"));
  std::vector<PackEntry> entries;
  // The count is not used to reserve memory: a false count of four billion fails at the first
  // entry that is not there.
  for (std::uint32_t i = 0; i < count; ++i) {
    PackEntry e;
    std::uint16_t path_len = 0, type_len = 0;
    std::uint32_t stored_len = 0;
    // The tests run left to right and stop at the first failure, so each length is read before the
    // bytes it measures.
    if (!r.u16(path_len) || !r.text(path_len, e.path) || !r.u16(type_len) || !r.text(type_len, e.content_type) ||
        !r.u32(e.size) || !r.u32(stored_len) || !r.take(stored_len, e.stored))
      return unexpected("truncated pack entry " + std::to_string(i));
    entries.push_back(e);
  }
  // Leftover bytes mean the count and the content disagree, so the whole pack is refused.
  if (!r.done()) return unexpected(std::string("bytes after the last pack entry"));
  return entries;
}

Result<std::vector<std::byte>, std::string> decompress_entry(const PackEntry& entry) {
  std::vector<std::byte> out(entry.size);
  std::size_t out_size = out.size();
  // One extra byte of room would reveal a stream longer than the stated size:
  // decode into exactly `size` bytes and insist the stream ends there.
  std::size_t avail_in = entry.stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(entry.stored.data());
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return unexpected(std::string("out of memory"));
  // One call gets the whole input and the whole output room; it lowers avail_in and out_size by
  // what it used.
  const BrotliDecoderResult res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &out_size, &next_out, nullptr);
  // Freed before the result is judged, so both returns below leave nothing behind.
  BrotliDecoderDestroyInstance(st);
  // For a stated size of 10, a stream of 12 bytes does not end in success, and one of 8 succeeds
  // but leaves out_size at 2. A nonzero avail_in means bytes after the stream's end.
  if (res != BROTLI_DECODER_RESULT_SUCCESS || out_size != 0 || avail_in != 0)
    return unexpected("corrupt entry: " + std::string(entry.path));
  return out;
}

PackAssetSource::PackAssetSource(std::vector<PackEntry> entries) : entries_(std::move(entries)) {
  // entry() does a binary search, which needs this order.
  std::sort(entries_.begin(), entries_.end(), [](const PackEntry& a, const PackEntry& b) { return a.path < b.path; });
}

Result<PackAssetSource, std::string> PackAssetSource::open(std::span<const std::byte> pack) {
  auto index = read_pack_index(pack);
  if (!index) return unexpected(index.error());
  return PackAssetSource(std::move(*index));
}

const PackEntry* PackAssetSource::entry(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const PackEntry& e, std::string_view p) { return e.path < p; });
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

// Finds a built file whose name carries a hash: "index.js" becomes the prefix "assets/index-" and
// the extension ".js", and matches "assets/index-AB12cd34.js". The hash sits in the middle of the
// path, so this scans the entries and takes the first match in path order.
const PackEntry* PackAssetSource::hashed_entry(std::string_view name) const {
  const auto dot = name.rfind('.');
  // A name without a dot, or with its only dot in front, has no stem and extension to split.
  if (dot == std::string_view::npos || dot == 0) return nullptr;
  const std::string prefix = "assets/" + std::string(name.substr(0, dot)) + "-";
  const std::string_view extension = name.substr(dot);
  constexpr size_t kHashLength = 8;
  for (const auto& e : entries_) {
    // The exact length, here 13 + 8 + 3 = 24, keeps "index.js" from matching
    // "assets/index-page-AB12cd34.js". The hash characters themselves are not checked.
    if (e.path.size() != prefix.size() + kHashLength + extension.size()) continue;
    if (e.path.starts_with(prefix) && e.path.ends_with(extension)) return &e;
  }
  return nullptr;
}

std::optional<desktop::Asset> PackAssetSource::hashed_file(std::string_view name) const {
  const PackEntry* e = hashed_entry(name);
  return e ? find(e->path) : std::nullopt;
}

std::optional<desktop::Asset> PackAssetSource::find(std::string_view path) const {
  // At most one slash goes from each end, so "/" becomes empty and means index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string p(path.empty() ? "index.html" : path);
  const PackEntry* e = nullptr;
  // "/about/" tries "about", "about.html", "about/index.html" and then index.html. Because of that
  // last one, an unknown path gets the start page, and none comes back only when the pack has no
  // index.html or the entry is corrupt.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")})
    if ((e = entry(candidate))) break;
  if (!e) return std::nullopt;
  auto bytes = decompress_entry(*e);
  if (!bytes) return std::nullopt;
  desktop::Asset a;
  a.bytes.resize(bytes->size());
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes->empty()) std::memcpy(a.bytes.data(), bytes->data(), bytes->size());
  a.content_type = std::string(e->content_type);
  return a;
}

}  // namespace omvi::web_assets
