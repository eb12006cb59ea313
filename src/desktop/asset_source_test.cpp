// Pages served from a folder: files are found, and paths that leave the folder
// or name something that is no file are not.
#include "desktop/asset_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace omvi::desktop {
namespace {

TEST(DirectoryAssetSourceTest, ServesFilesAndNothingElse) {
  const auto root = std::filesystem::temp_directory_path() / ("omvi-assets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "pages" / "main");
  std::ofstream(root / "pages" / "main" / "index.html") << "<p>hi</p>";
  DirectoryAssetSource source(root);

  auto page = source.find("pages/main/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.end()), "<p>hi</p>");
  for (const char* path : {"pages/main", "pages", "pages/missing.html", "../etc/passwd", "/etc/passwd", ""})
    EXPECT_FALSE(source.find(path)) << path;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace omvi::desktop
