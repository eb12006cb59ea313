// A downloaded update package (a zip with the manifest "omvi-release.json").
// Its signature is checked first, but the reader must hold on its own: an
// accepted package lists only safe relative names within the caps, and
// unpacks to nothing outside its folder.
#include "tests/fuzz/fuzz_check.h"
#include "updates/package.h"
#include "updates/semver.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

using namespace omvi::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PackageLimits limits{.max_files = 64, .max_unpacked_bytes = 1u << 20};
  const auto bytes = omvi::fuzz::as_bytes(data, size);
  const auto index = read_package(bytes, limits);
  if (!index) return 0;
  OMVI_FUZZ_CHECK(parse_semver(index->manifest.version).has_value());
  OMVI_FUZZ_CHECK(index->entries.size() <= limits.max_files);
  std::uint64_t total = 0;
  for (const auto& e : index->entries) {
    OMVI_FUZZ_CHECK(!e.name.empty() && e.name.front() != '/' && e.name.find("..") == std::string::npos);
    total += e.size;
  }
  OMVI_FUZZ_CHECK(total <= limits.max_unpacked_bytes);

  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("omvi-package-fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "out");
  if (extract_package(bytes, root / "out", limits)) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "out")) {
      OMVI_FUZZ_CHECK(!entry.is_symlink());
    }
  }
  // Nothing beside the folder it unpacked into.
  std::size_t beside = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++beside;
  OMVI_FUZZ_CHECK(beside == 1);
  fs::remove_all(root, ec);
  return 0;
}
