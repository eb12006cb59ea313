// Local files on real files: addresses round-trip every byte of a path,
// only allowed files are served, and ranges come back as the exact bytes of
// the file with the headers a media element needs.
#include "desktop/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace omvi::desktop {
namespace {

using testing::TempDir;

// Has no trailing slash, because both address functions add it.
constexpr std::string_view kBase = "http://127.0.0.1:8123/0f1e";

// Matches the name by exact case and returns the first hit; "(none)" lets the tables expect an
// absent header like any other value.
std::string header(const LocalFileResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

// Every byte of the body, read in small pieces as a stream reader would.
std::string drain(FileSlice& body) {
  std::string out;
  // An odd size that does not divide the bodies evenly: 10000 bytes take 30 full reads and a last
  // one of 10.
  char buf[333];
  while (true) {
    auto got = body.read(buf, sizeof buf);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    // EXPECT does not stop the test, so a failed read has to leave the loop here or it could
    // repeat forever.
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// Multiplying by 7 alone would repeat every 256 bytes; the i / 251 term shifts later blocks. Byte
// 0 is 0 and byte 256 is 1793 & 0xff = 1, so a slice taken one block off does not compare equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(LocalFileUrlTest, AddressesCarryEveryByteOfThePath) {
  const struct {
    const char* path;
    const char* url;  // as JavaScript's encodeURIComponent writes it
  } cases[] = {
      {"/home/ana/talk.mp4", "http://127.0.0.1:8123/0f1e/%2Fhome%2Fana%2Ftalk.mp4"},
      {"/tmp/a b#c?d%e&f+g.webm", "http://127.0.0.1:8123/0f1e/%2Ftmp%2Fa%20b%23c%3Fd%25e%26f%2Bg.webm"},
      {"/v/Überraschung – 日本.mkv",
       "http://127.0.0.1:8123/0f1e/%2Fv%2F%C3%9Cberraschung%20%E2%80%93%20%E6%97%A5%E6%9C%AC.mkv"},
      {"relative/it's (1)!~*.mov", "http://127.0.0.1:8123/0f1e/relative%2Fit's%20(1)!~*.mov"},
      {"/x/line\nbreak", "http://127.0.0.1:8123/0f1e/%2Fx%2Fline%0Abreak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each row is checked in both directions, so encoder and decoder are held to the written
    // address and not merely to each other.
    EXPECT_EQ(local_file_url(kBase, c.path), c.url);
    EXPECT_EQ(local_file_path(kBase, c.url), std::optional<std::string>(c.path));
  }
  // The same under a request target's base.
  EXPECT_EQ(local_file_path("/0f1e", "/0f1e/%2Fa%20b.mp4"), "/a b.mp4");
  // A media fragment or a query the page adds is not part of the path.
  EXPECT_EQ(local_file_path(kBase, "http://127.0.0.1:8123/0f1e/%2Fa.mp4#t=10"), "/a.mp4");
  EXPECT_EQ(local_file_path(kBase, "http://127.0.0.1:8123/0f1e/%2Fa.mp4?x=1"), "/a.mp4");
  // Unescaped slashes decode as themselves.
  EXPECT_EQ(local_file_path(kBase, "http://127.0.0.1:8123/0f1e//tmp/a.mp4"), "/tmp/a.mp4");
  // In order: another path segment, another port, no slash after the base, an escaped slash in its
  // place, a cut-off escape, digits that are not hexadecimal, an encoded NUL, and another scheme.
  for (const char* bad : {"http://127.0.0.1:8123/0f1f/%2Fa.mp4", "http://127.0.0.1:8124/0f1e/%2Fa.mp4",
                          "http://127.0.0.1:8123/0f1e", "http://127.0.0.1:8123/0f1e%2Fa.mp4",
                          "http://127.0.0.1:8123/0f1e/%2", "http://127.0.0.1:8123/0f1e/%zz",
                          "http://127.0.0.1:8123/0f1e/a%00b", "file:///etc/passwd"})
    EXPECT_FALSE(local_file_path(kBase, bad)) << bad;
}

TEST(LocalFileScopeTest, OnlyAllowedFilesAreServed) {
  TempDir dir("omvi-local-files");
  write(dir / "talk.webm", pattern(100));
  write(dir / "other.webm", pattern(100));
  // A file literally named with an asterisk, so that its 200 below comes from that file and not
  // from a pattern match.
  write(dir / "*.webm", pattern(10));
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "talk.webm", dir / "link.webm");
  // Nothing ever opens the pipe for writing, so a blocking open in the answer would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.webm").c_str(), 0600), 0);

  LocalFileScope scope;
  const auto status = [&](const std::filesystem::path& p) {
    return answer_local_file(scope, p.string(), "GET", std::nullopt).status;
  };
  // Nothing is reachable at start.
  EXPECT_EQ(status(dir / "talk.webm"), 403);

  // The folder, the missing file and the pipe are accepted too, since the kind of file is examined
  // only when a request comes.
  for (const char* name : {"talk.webm", "*.webm", "folder", "missing.webm", "link.webm", "pipe.webm"})
    ASSERT_TRUE(scope.allow((dir / name).string())) << name;
  EXPECT_FALSE(scope.allow(""));
  // The explicit length 8 keeps the NUL and the "b"; without it the string would end at "/tmp/a"
  // and be allowed.
  EXPECT_FALSE(scope.allow(std::string("/tmp/a\0b", 8)));

  // 403 means the text is not on the list, 404 that it is listed but cannot be served. The
  // spelling through ".." reaches an allowed file and still gets 403, because lookup compares
  // text.
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {(dir / "talk.webm").string(), 200},
      {(dir / "link.webm").string(), 200},                 // allowed itself; the link is followed
      {(dir / "other.webm").string(), 403},                // the allowed file's neighbour
      {(dir / "*.webm").string(), 200},                    // a pattern is a name like any other
      {(dir / "folder" / ".." / "talk.webm").string(), 403},  // the same file by another spelling
      {(dir / "folder").string(), 404},                    // allowed, but no file
      {(dir / "missing.webm").string(), 404},
      {(dir / "pipe.webm").string(), 404},                 // refused without waiting for a writer
      {dir.path().string(), 403},
      {"/etc/passwd", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(answer_local_file(scope, c.path, "GET", std::nullopt).status, c.status);
  }
}

TEST(LocalFileScopeTest, ARelativePathIsTheFileItNamedWhenAllowed) {
  TempDir dir("omvi-local-files");
  write(dir / "clip.mp4", pattern(50));
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the request. The
  // answer can then succeed only if the path was made absolute when it was allowed.
  std::filesystem::current_path(dir.path());
  LocalFileScope scope;
  ASSERT_TRUE(scope.allow("clip.mp4"));
  std::filesystem::current_path(cwd);
  auto r = answer_local_file(scope, "clip.mp4", "GET", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(drain(r.body), pattern(50));
  // The absolute spelling was never given to allow, so it is refused although it names the same
  // file.
  EXPECT_EQ(answer_local_file(scope, (dir / "clip.mp4").string(), "GET", {}).status, 403);
}

TEST(LocalFileAnswerTest, RangesAreTheFilesBytesWithTheirHeaders) {
  TempDir dir("omvi-local-files");
  const std::string bytes = pattern(10000);
  // The upper-case extension checks that the content type is found regardless of case.
  write(dir / "Talk.WEBM", bytes);
  const std::string path = (dir / "Talk.WEBM").string();
  LocalFileScope scope;
  ASSERT_TRUE(scope.allow(path));

  // An end past the file is clamped: 9990-20000 leaves 10 bytes. Two ranges are answered as one
  // span covering both, 10 to 109, which is 100 bytes. A reversed range is ignored and the whole
  // file sent, while a start at the file's size or a suffix of 0 gives 416.
  const struct {
    std::optional<const char*> range;
    int status;
    std::string content_range;
    std::size_t first, length;
  } cases[] = {
      {std::nullopt, 200, "(none)", 0, 10000},
      {"bytes=0-", 206, "bytes 0-9999/10000", 0, 10000},
      {"bytes=0-0", 206, "bytes 0-0/10000", 0, 1},
      {"bytes=1234-5677", 206, "bytes 1234-5677/10000", 1234, 4444},
      {"bytes=9000-", 206, "bytes 9000-9999/10000", 9000, 1000},
      {"bytes=-500", 206, "bytes 9500-9999/10000", 9500, 500},
      {"bytes=9990-20000", 206, "bytes 9990-9999/10000", 9990, 10},
      {"bytes=10-19,100-109", 206, "bytes 10-109/10000", 10, 100},
      {"bytes=10000-", 416, "bytes */10000", 0, 0},
      {"bytes=-0", 416, "bytes */10000", 0, 0},
      {"bytes=20-10", 200, "(none)", 0, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    // Keeps "no header" apart from a header with text.
    const auto range = c.range ? std::optional<std::string_view>(*c.range) : std::nullopt;
    auto r = answer_local_file(scope, path, "GET", range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.length));
    // A 416 is built as an error and carries text/plain instead.
    if (c.status != 416) {
      EXPECT_EQ(r.content_type, "video/webm");
    }
    // Taken before draining, which brings the count down to 0.
    EXPECT_EQ(r.body.remaining(), c.length);
    EXPECT_EQ(drain(r.body), bytes.substr(c.first, c.length));
  }

  // HEAD: the headers alone; other methods are refused.
  auto head = answer_local_file(scope, path, "HEAD", "bytes=0-99");
  // The status and length are those a GET would get, though the body is empty.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(header(head, "Content-Length"), "100");
  EXPECT_EQ(drain(head.body), "");
  auto post = answer_local_file(scope, path, "POST", std::nullopt);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
}

TEST(LocalFileAnswerTest, ABigFileIsReadWhereAskedAndAShrunkFileEndsTheBody) {
  TempDir dir("omvi-local-files");
  const auto big = dir / "long.mkv";
  // 6 GB, sparse: only the bytes asked for are ever read.
  std::ofstream(big).close();
  // 6 GB puts sizes and offsets beyond 32 bits, so a narrowed value anywhere on the way would show
  // up as a wrong header or wrong bytes.
  std::filesystem::resize_file(big, 6'000'000'000ULL);
  {
    // Opening for both input and output keeps the contents; output alone would truncate the file
    // to nothing.
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5'000'000'000LL);
    f.write("tail", 4);
  }
  LocalFileScope scope;
  ASSERT_TRUE(scope.allow(big.string()));
  auto r = answer_local_file(scope, big.string(), "GET", "bytes=5000000000-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 5000000000-5999999999/6000000000");
  EXPECT_EQ(r.content_type, "video/x-matroska");
  char head[4];
  auto got = r.body.read(head, sizeof head);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(head, *got), "tail");
  // The range holds 6,000,000,000 - 5,000,000,000 bytes, and the 4 just read are gone from it.
  EXPECT_EQ(r.body.remaining(), 1'000'000'000ULL - 4);

  // The file is cut short while its body is being sent: the body ends there.
  std::filesystem::resize_file(big, 5'000'000'100ULL);
  // The new end lies 100 bytes past the range's start and 4 were already read, which leaves 96.
  EXPECT_EQ(drain(r.body).size(), 96u);
  // The rest of the promised range is dropped once a read returns 0, so the slice counts as
  // finished.
  EXPECT_EQ(r.body.remaining(), 0u);
}

}  // namespace
}  // namespace omvi::desktop
