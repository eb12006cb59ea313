// Update packages: a zip of the install tree with the manifest
// "omvi-release.json" {version, target, arch} at its top. Reading checks every
// entry before anything is written: a name that is absolute or holds "..",
// "." or an empty part, a link, device or other special file, a repeated name,
// or more files or unpacked bytes than the caps allow reject the whole package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace omvi::updates {

inline constexpr std::string_view kManifestName = "omvi-release.json";
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

struct PackageLimits {
  std::size_t max_files = 20'000;
  std::uint64_t max_unpacked_bytes = 1ull << 30;
};

struct PackageManifest {
  std::string version;
  std::string target;
  std::string arch;
};

struct PackageEntry {
  std::string name;  // relative, "/"-separated; a directory ends with "/"
  std::uint64_t size = 0;
  bool executable = false;
};

struct PackageIndex {
  PackageManifest manifest;
  std::vector<PackageEntry> entries;  // in the zip's order
};

// Checks the entries and reads the manifest. Nothing is written. Any thread.
Result<PackageIndex, std::string> read_package(std::span<const std::uint8_t> zip, const PackageLimits& limits = {});

// Writes the entries under `dir` (which must exist and be empty), each file
// flushed to disk; sizes are checked again while unpacking. Blocking.
Result<void, std::string> extract_package(std::span<const std::uint8_t> zip, const std::filesystem::path& dir,
                                          const PackageLimits& limits = {});

// The zip of `tree` (files and folders; a link or special file is an error)
// with the manifest for `version` added. Blocking.
Result<void, std::string> write_package(const std::filesystem::path& tree, const std::string& version,
                                        const std::filesystem::path& out);

}  // namespace omvi::updates
