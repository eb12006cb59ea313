/*
 * Finds page files by path, either in a map in memory or in a folder on disk, and returns their
 * bytes with a content type. Both sources take the type from the file extension, though an asset
 * added to memory may bring its own. A path that cannot be served gives an empty optional. The
 * folder is read anew on each lookup.
 */
#include "desktop/asset_source.h"

#include <fstream>
#include <iterator>

namespace omvi::desktop {

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".webp", "image/webp"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".ico", "image/x-icon"},
      // The media files a user may open (the main page's list) and a few more.
      {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"}, {".opus", "audio/ogg"}, {".wav", "audio/wav"},
      {".m4a", "audio/mp4"}, {".aac", "audio/aac"}, {".flac", "audio/flac"}, {".caf", "audio/x-caf"},
      {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".ogv", "video/ogg"},
  };
  // By extension in any letter case ("TALK.MP4").
  std::string lower(path.substr(path.size() > 8 ? path.size() - 8 : 0));
  // Only the last 8 bytes are lowered and compared, enough for the longest extension listed,
  // ".woff2" with 6. An extension longer than 8 would never match.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view tail(lower);
  for (const auto& [ext, type] : kTypes)
    if (tail.size() >= ext.size() && tail.substr(tail.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

void MemoryAssetSource::add(std::string path, std::string text, std::string content_type) {
  Asset a;
  a.bytes.assign(text.begin(), text.end());
  // Must come before the next statement, which moves `path` away. Adding a path a second time
  // replaces its asset.
  a.content_type = content_type.empty() ? content_type_for(path) : std::move(content_type);
  assets_.insert_or_assign(std::move(path), std::move(a));
}

std::optional<Asset> MemoryAssetSource::find(std::string_view path) const {
  auto it = assets_.find(path);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::optional<Asset> DirectoryAssetSource::find(std::string_view path) const {
  const std::filesystem::path rel(path);
  // Joining a root with an absolute path discards the root, so absolute paths are turned away
  // before the join.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  // Compares whole path components: "a..b" is allowed, while "a/../b" is refused even though it
  // would stay inside the folder.
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::ifstream in(root_ / rel, std::ios::binary);
  if (!in) return std::nullopt;
  Asset a;
  try {
    // The stream's buffer throws when a read fails (a directory, an I/O error).
    a.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
  a.content_type = content_type_for(path);
  return a;
}

}  // namespace omvi::desktop
