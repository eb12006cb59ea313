// Pages served from a folder: files are found, and paths that leave the folder
// or name something that is no file are not.
#include "desktop/asset_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace omvi::desktop {
namespace {

TEST(DirectoryAssetSourceTest, ServesFilesAndNothingElse) {
  const omvi::testing::TempDir temp("omvi-assets");
  const auto& root = temp.path();
  std::filesystem::create_directories(root / "pages" / "main");
  std::ofstream(root / "pages" / "main" / "index.html") << "<p>hi</p>";
  DirectoryAssetSource source(root);

  auto page = source.find("pages/main/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.end()), "<p>hi</p>");
  for (const char* path : {"pages/main", "pages", "pages/missing.html", "../etc/passwd", "/etc/passwd", ""})
    EXPECT_FALSE(source.find(path)) << path;
}

}  // namespace
}  // namespace omvi::desktop
