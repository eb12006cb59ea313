// The built web front end as one block of bytes: every file stored
// brotli-compressed with its URL path, content type and size. tools/web_pack
// writes it at build time; the program embeds it and serves it through
// `PackAssetSource`.
//
// Layout (little-endian):
//   "OMVIPAK1", u32 entry count, then per entry
//   u16 path length, path (no leading "/"), u16 type length, content type,
//   u32 size, u32 stored length, stored bytes (a brotli stream of the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/asset_source.h"

namespace omvi::web_assets {

inline constexpr std::string_view kPackMagic = "OMVIPAK1";

struct PackFile {
  std::string path;          // "index.html", "assets/glass-1a2b3c4d.css"
  std::string content_type;  // empty: by the path's extension
  std::vector<std::byte> bytes;
};

// Compresses each file (brotli quality 0..11) and lays out the pack. Fails on
// a path or type too long for the layout, a duplicate path or an encoder error.
Result<std::vector<std::byte>, std::string> write_pack(const std::vector<PackFile>& files, int quality = 11);

// One entry of a pack as read from its index; `stored` points into the pack.
struct PackEntry {
  std::string_view path;
  std::string_view content_type;
  std::uint32_t size = 0;
  std::span<const std::byte> stored;
};

// Reads the index of `pack` (which must outlive the result). Every length is
// checked against the bytes that remain; a pack that does not add up is refused
// whole.
Result<std::vector<PackEntry>, std::string> read_pack_index(std::span<const std::byte> pack);

// Decompresses one entry. Fails when the stream is corrupt, truncated, or does
// not give exactly `entry.size` bytes.
Result<std::vector<std::byte>, std::string> decompress_entry(const PackEntry& entry);

// Serves a pack to the windows. Lookup of a URL path: one trailing "/" and the
// leading "/" dropped, an empty path meaning "index.html"; then the path
// as it is, with ".html", with "/index.html", and last "index.html". A corrupt
// entry fails that request only. Any thread (the pack is read-only).
class PackAssetSource final : public desktop::AssetSource {
 public:
  static Result<PackAssetSource, std::string> open(std::span<const std::byte> pack);

  std::optional<desktop::Asset> find(std::string_view path) const override;
  // The entry stored under exactly `path`, or null.
  const PackEntry* entry(std::string_view path) const;
  const std::vector<PackEntry>& entries() const { return entries_; }
  // The built form of the source file `name` ("128x128@2x.png"): the entry
  // "assets/<base>-<8-character hash>.<extension>", or null.
  const PackEntry* hashed_entry(std::string_view name) const;
  // That file's bytes and type (the program takes the windows' icon from it);
  // null when there is none or it does not decompress.
  std::optional<desktop::Asset> hashed_file(std::string_view name) const;

 private:
  explicit PackAssetSource(std::vector<PackEntry> entries);
  std::vector<PackEntry> entries_;  // sorted by path
};

}  // namespace omvi::web_assets
