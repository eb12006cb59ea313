// The updater: asks the release endpoint for the newest release, downloads and
// verifies its package, and installs it into the install layout.
//
// The release description is our own format, read strictly:
//   {"version": "0.2.0", "url": "https://…/omvi-0.2.0.zip",
//    "signature": "<the minisign signature file's text>",
//    "notes": "…", "pub_date": "2026-12-01T00:00:00Z"}
// A release counts when its version is strictly greater than ours. The
// package counts only when its minisign signature verifies with the build's
// public key and its signed manifest names that same version, our target and
// our architecture: the unsigned description alone never decides what is
// installed (an older signed package offered again is refused).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/http_client.h"
#include "updates/install_layout.h"
#include "updates/package.h"

namespace omvi::updates {

struct UpdaterConfig {
  // The release description's address; "{{target}}" and "{{arch}}" are filled
  // in. Empty: no checks.
  std::string endpoint;
  std::string public_key;  // minisign public key text
  std::string current_version;
  std::chrono::milliseconds description_timeout{30'000};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{30'000};  // package: no byte for this long
  std::chrono::milliseconds package_timeout{15 * 60'000};
  std::size_t max_package_bytes = 256u << 20;
  PackageLimits limits;
  // Test services only: the trust anchors for https instead of the system's.
  std::string ca_pem;
};

// OMVI_UPDATE_ENDPOINT and OMVI_UPDATE_PUBKEY from the build, each replaced by
// the environment variable of the same name when set; our version. Any thread.
UpdaterConfig updater_config_from_build();

// "{{target}}" -> "linux", "{{arch}}" -> "x86_64".
std::string expand_endpoint(std::string_view endpoint);

struct Release {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string pub_date;
};

// The strict reading of a release description. Any thread.
Result<Release, std::string> parse_release(std::string_view text);

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }
  bool enabled() const { return !config_.endpoint.empty(); }

  // None: no newer release. Blocking (one request).
  Result<std::optional<Release>, std::string> check(std::stop_token stop = {}) const;
  // The package's bytes, verified (signature and manifest). Blocking.
  Result<std::vector<std::uint8_t>, std::string> download(const Release& release, std::stop_token stop = {}) const;
  // Checks the bytes again (signature and manifest) before anything is written.
  Result<PackageManifest, std::string> verify(const Release& release, std::span<const std::uint8_t> bytes) const;
  // Verifies, then installs into `layout`; the path to start the new version
  // through. Blocking.
  Result<std::filesystem::path, std::string> install(const InstallLayout& layout, const Release& release,
                                                     std::span<const std::uint8_t> bytes,
                                                     const InstallStepHook& hook = {}) const;

 private:
  UpdaterConfig config_;
  net::HttpClient client_;
};

}  // namespace omvi::updates
