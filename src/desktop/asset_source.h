// The files served to the windows under the program's own origin.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omvi::desktop {

struct Asset {
  std::vector<unsigned char> bytes;
  std::string content_type;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the URL path without the leading "/" ("index.html",
  // "assets/app.js"). Main thread.
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// The content type for a file name by its extension in any letter case
// ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

// Assets held in memory, keyed by path.
class MemoryAssetSource final : public AssetSource {
 public:
  void add(std::string path, std::string text, std::string content_type = {});
  std::optional<Asset> find(std::string_view path) const override;

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

// Assets read from a folder (tests and development). Paths that would leave
// the folder ("..", absolute) are not found.
class DirectoryAssetSource final : public AssetSource {
 public:
  explicit DirectoryAssetSource(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<Asset> find(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace omvi::desktop
