// web_pack OUT DIR: packs every file under DIR (the built web front end) into
// one brotli-compressed pack at OUT (see src/web_assets/web_pack.h). The file
// is written through a temporary name, so a failed run leaves no half pack.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "web_assets/web_pack.h"

namespace fs = std::filesystem;

// Holds all files in memory, hands them to write_pack in one call and moves the finished pack over
// OUT. Exits 2 on a wrong argument count and 1 on the failures it reports to stderr.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_pack OUT DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path dir = argv[2];
  std::vector<omvi::web_assets::PackFile> files;
  std::error_code ec;
  // Listing errors land in ec instead of being thrown. They end the loop, and the check after it
  // tells them from a normal end.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has failbit set without eof and stops the run here.
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "web_pack: cannot read %s\n", it->path().c_str());
      return 1;
    }
    omvi::web_assets::PackFile f;
    // Paths are stored relative to DIR with forward slashes: DIR/js/app.js becomes "js/app.js".
    f.path = fs::relative(it->path(), dir).generic_string();
    const auto* p = reinterpret_cast<const std::byte*>(data.data());
    f.bytes.assign(p, p + data.size());
    files.push_back(std::move(f));
  }
  if (ec) {
    std::fprintf(stderr, "web_pack: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // Directory order is unspecified; sorting gives write_pack the same order for the same tree.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  auto pack = omvi::web_assets::write_pack(files);
  if (!pack) {
    std::fprintf(stderr, "web_pack: %s\n", pack.error().c_str());
    return 1;
  }
  // Sits beside OUT, so the rename stays within one filesystem.
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(pack->data()), static_cast<std::streamsize>(pack->size()));
    if (!o) {
      std::fprintf(stderr, "web_pack: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "web_pack: cannot write %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("web_pack: %zu files, %zu bytes\n", files.size(), pack->size());
  return 0;
}
