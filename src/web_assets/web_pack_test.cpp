/*
 * Builds packs in memory with write_pack, reads them back through read_pack_index or
 * PackAssetSource, and compares paths, types and bytes with what went in. The entries of an index
 * and of a source point into the pack's bytes, so the vector holding the pack has to stay alive
 * and unmoved while they are used. The damage tests alter a copy of a good pack, or a copied
 * entry, and expect either one failed request or a refusal of the whole pack.
 */
#include "web_assets/web_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace omvi::web_assets {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}
std::string text_of(const std::vector<unsigned char>& b) { return {b.begin(), b.end()}; }

// The order counts: IncompressibleFileComesBackByteForByte takes the font as files[4]. Two calls
// give equal bytes, so a test can compare against a fresh copy.
std::vector<PackFile> sample_files() {
  std::string incompressible;
  // The product wraps at 32 bits and its top byte is kept, which scatters the values without a
  // random source: i = 0, 1, 2 give 0, 158, 60.
  for (int i = 0; i < 4096; ++i) incompressible.push_back(static_cast<char>((i * 2654435761u) >> 24));
  return {
      {"index.html", "", bytes_of("<p>main</p>")},
      {"panel.html", "", bytes_of("<p>panel</p>")},
      {"docs/index.html", "", bytes_of("<p>docs</p>")},
      {"assets/app-1a2b3c4d.js", "", bytes_of("export const x = 1;")},
      {"assets/font-abcdefgh.woff2", "", bytes_of(incompressible)},
      {"assets/empty-00000000.txt", "text/plain", {}},
  };
}

class PackAssetSourceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and gtest skips the test body, so the tests use source_
  // without checking it.
  void SetUp() override {
    auto packed = write_pack(sample_files());
    ASSERT_TRUE(packed) << packed.error();
    pack_ = std::move(*packed);
    auto source = PackAssetSource::open(pack_);
    ASSERT_TRUE(source) << source.error();
    source_.emplace(std::move(*source));
  }
  // Declared before source_, whose entries point into it, so it is destroyed after it.
  std::vector<std::byte> pack_;
  // Optional because a PackAssetSource has no default constructor and comes only from open().
  std::optional<PackAssetSource> source_;
};

TEST_F(PackAssetSourceTest, LookupChainServesTheFirstMatch) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // "/docs" has no entry "docs" or "docs.html" and so reaches "docs/index.html". "/assets/nope.js"
  // falls through to the main page and takes that page's type, not JavaScript's. A path with ".."
  // is just another name the pack lacks. The empty file must still count as found.
  const Case cases[] = {
      {"", "<p>main</p>", "text/html"},
      {"/", "<p>main</p>", "text/html"},
      {"index.html", "<p>main</p>", "text/html"},
      {"/panel", "<p>panel</p>", "text/html"},
      {"panel/", "<p>panel</p>", "text/html"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/assets/app-1a2b3c4d.js", "export const x = 1;", "text/javascript"},
      {"/assets/nope.js", "<p>main</p>", "text/html"},
      {"../../etc/passwd", "<p>main</p>", "text/html"},
      {"assets/empty-00000000.txt", "", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = source_->find(c.path);
    ASSERT_TRUE(a);
    EXPECT_EQ(text_of(a->bytes), c.body);
    EXPECT_EQ(a->content_type, c.type);
  }
}

TEST_F(PackAssetSourceTest, IncompressibleFileComesBackByteForByte) {
  const auto files = sample_files();
  const PackEntry* e = source_->entry("assets/font-abcdefgh.woff2");
  ASSERT_NE(e, nullptr);
  EXPECT_GT(e->stored.size(), 0u);
  auto a = source_->find("assets/font-abcdefgh.woff2");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content_type, "font/woff2");
  // Fatal on a mismatch, because memcmp below reads a->bytes.size() bytes from both sides.
  ASSERT_EQ(a->bytes.size(), files[4].bytes.size());
  EXPECT_EQ(0, std::memcmp(a->bytes.data(), files[4].bytes.data(), a->bytes.size()));
}

TEST(WebPack, HashedEntryFindsTheBuiltFormOfASourceFile) {
  // "Ab_9-xYz" is eight characters with a "-" among them, so the hash has to be told by its length
  // and not by the last "-". "abc" is too short to be a hash, and "icon-12345678.png.map" does not
  // end in ".png".
  auto packed = write_pack({{"assets/128x128@2x-Ab_9-xYz.png", "", bytes_of("png")},
                            {"assets/128x128@2x-abc.png", "", bytes_of("short hash")},
                            {"assets/icon-12345678.png.map", "", bytes_of("other extension")},
                            {"assets/app-1a2b3c4d.js", "", bytes_of("js")}});
  ASSERT_TRUE(packed);
  auto source = PackAssetSource::open(*packed);
  ASSERT_TRUE(source);
  const std::pair<const char*, const char*> cases[] = {
      {"128x128@2x.png", "assets/128x128@2x-Ab_9-xYz.png"}, {"app.js", "assets/app-1a2b3c4d.js"},
      {"icon.png", ""}, {"128x128@2x.svg", ""}, {"noextension", ""}, {".png", ""}};
  for (const auto& [name, path] : cases) {
    const PackEntry* e = source->hashed_entry(name);
    // A null entry is compared as an empty string, which is how the table writes "not found".
    EXPECT_EQ(e ? std::string(e->path) : std::string(), path) << name;
  }
  auto png = source->hashed_file("128x128@2x.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(text_of(png->bytes), "png");
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_FALSE(source->hashed_file("icon.png"));
}

TEST(WebPack, CorruptEntryFailsOnlyItsOwnRequest) {
  auto packed = write_pack(sample_files());
  ASSERT_TRUE(packed);
  auto index = read_pack_index(*packed);
  ASSERT_TRUE(index);
  // Flip bytes in the middle of the JavaScript module's stored stream.
  std::vector<std::byte> broken = *packed;
  for (const auto& e : *index) {
    if (e.path != "assets/app-1a2b3c4d.js") continue;
    // The index was read from *packed, so the entry's offset is worked out there and then applied
    // to the copy.
    const std::size_t at = static_cast<std::size_t>(e.stored.data() - packed->data());
    // XOR with a nonzero value changes every byte of this stream and none outside it. Index and
    // lengths stay intact, so open() still succeeds and the damage shows only on decompression.
    for (std::size_t i = 0; i < e.stored.size(); ++i) broken[at + i] ^= std::byte{0x5a};
  }
  auto source = PackAssetSource::open(broken);
  ASSERT_TRUE(source);
  // The path exists, so the corrupt entry gives nothing instead of falling back to "index.html".
  EXPECT_FALSE(source->find("/assets/app-1a2b3c4d.js"));
  auto main = source->find("/");
  ASSERT_TRUE(main);
  EXPECT_EQ(text_of(main->bytes), "<p>main</p>");
}

TEST(WebPack, StatedSizeMustMatchTheStream) {
  auto packed = write_pack({{"index.html", "", bytes_of("hello, world")}});
  ASSERT_TRUE(packed);
  auto index = read_pack_index(*packed);
  ASSERT_TRUE(index);
  // "hello, world" is 12 bytes. The copied entry first claims 11, then 13, while the stream stays
  // the same.
  PackEntry e = index->front();
  e.size -= 1;
  EXPECT_FALSE(decompress_entry(e));
  e.size += 2;
  EXPECT_FALSE(decompress_entry(e));
}

TEST(WebPack, MalformedPacksAreRefusedWhole) {
  auto packed = write_pack(sample_files());
  ASSERT_TRUE(packed);
  // Every truncation, a wrong magic and trailing bytes are refused without
  // reading past the end (the sanitizer builds check the reads).
  for (std::size_t n = 0; n < packed->size(); n += 7) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(read_pack_index(std::span(*packed).first(n)));
  }
  auto bad_magic = *packed;
  bad_magic[0] = std::byte{'X'};
  EXPECT_FALSE(read_pack_index(bad_magic));
  auto trailing = *packed;
  trailing.push_back(std::byte{0});
  EXPECT_FALSE(read_pack_index(trailing));
  auto huge_count = *packed;
  // The count follows the 8-byte magic in little-endian order, so offset 11 is its highest byte: 6
  // entries become 0x7f000006, over two billion, far more than the bytes can hold.
  huge_count[kPackMagic.size() + 3] = std::byte{0x7f};
  EXPECT_FALSE(read_pack_index(huge_count));
}

TEST(WebPack, WriterRefusesDuplicatesAndEmptyPaths) {
  EXPECT_FALSE(write_pack({{"a.js", "", {}}, {"a.js", "", {}}}));
  EXPECT_FALSE(write_pack({{"", "", {}}}));
}

// Without "index.html" the last step of the lookup has nothing to serve, while "/panel" is still
// found through ".html".
TEST(WebPack, PackWithoutIndexPageFindsNothingUnknown) {
  auto packed = write_pack({{"panel.html", "", bytes_of("p")}});
  ASSERT_TRUE(packed);
  auto source = PackAssetSource::open(*packed);
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->find("/nothing"));
  EXPECT_TRUE(source->find("/panel"));
}

}  // namespace
}  // namespace omvi::web_assets
