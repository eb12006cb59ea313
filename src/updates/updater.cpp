/*
 * Asks a release endpoint for a newer version, fetches its package and hands the bytes to the
 * install code. check yields a release only when it is newer; its caller passes that release to
 * download, and later passes the same release and bytes to install. Both of those go through
 * verify, so a package is checked on arrival and once more before install_tree runs. Failures
 * travel as text in the Result, while "no update" is an empty optional and not an error.
 */
#include "updates/updater.h"

#include "core/build_info.h"
#include "core/env.h"
#include "core/json.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace omvi::updates {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not expanded again: in
  // "a{{arch}}b" the match is at 1, "x86_64" goes in, and the next search starts at 7, the "b".
  // `from` must not be empty, since an empty text matches everywhere and the loop would not end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string describe(const net::HttpError& e) { return e.message; }

}  // namespace

UpdaterConfig updater_config_from_build() {
  // Timeouts, size limits and the trust anchors keep the struct's defaults.
  UpdaterConfig config;
  config.endpoint = core::env_text("OMVI_UPDATE_ENDPOINT").value_or(std::string(core::kUpdateEndpoint));
  config.public_key = core::env_text("OMVI_UPDATE_PUBKEY").value_or(std::string(core::kUpdatePublicKey));
  config.current_version = std::string(core::kAppVersion);
  return config;
}

std::string expand_endpoint(std::string_view endpoint) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", kTarget);
  replace_all(out, "{{arch}}", kArch);
  return out;
}

Result<Release, std::string> parse_release(std::string_view text) {
  auto json = core::parse_json(text, {.max_depth = 4});
  if (!json) return unexpected("the release description does not read: " + json.error().message);
  if (!json->is_object()) return unexpected(std::string("the release description is not an object"));
  Release r;
  // Each key is paired with the field of `r` it fills, so a new required text needs just one more
  // pair. Keys not listed in either table are ignored.
  const std::pair<const char*, std::string*> required[] = {{"version", &r.version}, {"url", &r.url}, {"signature", &r.signature}};
  for (auto [key, out] : required) {
    const auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return unexpected(std::string("the release description has no text ") + key);
    *out = it->get<std::string>();
  }
  // A missing or null optional key leaves its field empty, but one of another type, such as a
  // number, refuses the whole description.
  const std::pair<const char*, std::string*> optional[] = {{"notes", &r.notes}, {"pub_date", &r.pub_date}};
  for (auto [key, out] : optional) {
    const auto it = json->find(key);
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) return unexpected(std::string("the release description's ") + key + " is not text");
    *out = it->get<std::string>();
  }
  // Checked here so that the later version comparisons start from a version that parses.
  if (!parse_semver(r.version)) return unexpected("the release's version is not a version: " + r.version);
  return r;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

Result<std::optional<Release>, std::string> Updater::check(std::stop_token stop) const {
  if (!enabled()) return std::optional<Release>{};
  net::HttpRequest request;
  request.url = expand_endpoint(config_.endpoint);
  request.timeout = config_.description_timeout;
  // 65,536 bytes, ample for a few short texts.
  request.max_body_bytes = 64 << 10;
  request.carries_secret = true;  // https, or a loopback test service
  request.stop = std::move(stop);
  request.add_header("Accept", "application/json");
  request.ca_pem = config_.ca_pem;
  auto answer = client_.send(request);
  if (!answer) return unexpected(describe(answer.error()));
  // Tested before the 200 check, which would turn "no release" into an error.
  if (answer->status == 204) return std::optional<Release>{};
  if (answer->status != 200) return unexpected("the release endpoint answered " + std::to_string(answer->status));
  auto release = parse_release(answer->body);
  if (!release) return unexpected(release.error());
  if (!is_newer_version(release->version, config_.current_version)) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

Result<PackageManifest, std::string> Updater::verify(const Release& release, std::span<const std::uint8_t> bytes) const {
  if (config_.public_key.empty()) return unexpected(std::string("no update key is configured"));
  // The signature comes first, so read_package sees only bytes signed with the configured key.
  if (auto ok = verify_minisign(config_.public_key, release.signature, bytes); !ok) return unexpected(ok.error());
  auto index = read_package(bytes, config_.limits);
  if (!index) return unexpected(index.error());
  const auto& m = index->manifest;
  if (m.target != kTarget || m.arch != kArch) return unexpected("the package is for " + m.target + "-" + m.arch);
  // The release text is unsigned, so the signed manifest has to agree with it. With 0.2.0 running,
  // a signed 0.1.0 package offered as 0.3.0 stops here; offered as 0.1.0 it stops at the next
  // test.
  if (m.version != release.version)
    return unexpected("the package is version " + m.version + ", not the offered " + release.version);
  if (!is_newer_version(m.version, config_.current_version))
    return unexpected("the package's version " + m.version + " is not newer than " + config_.current_version);
  // `m` refers into the local index, so the manifest is copied out.
  return m;
}

Result<std::vector<std::uint8_t>, std::string> Updater::download(const Release& release, std::stop_token stop) const {
  net::HttpRequest request;
  request.url = release.url;
  request.timeout = config_.package_timeout;
  request.connect_timeout = config_.connect_timeout;
  request.stall_timeout = config_.stall_timeout;
  request.ca_pem = config_.ca_pem;
  request.max_body_bytes = config_.max_package_bytes;
  request.carries_secret = true;  // https, or a loopback test service
  request.stop = std::move(stop);
  auto answer = client_.send(request);
  if (!answer) return unexpected(describe(answer.error()));
  if (answer->status != 200) return unexpected("the package download answered " + std::to_string(answer->status));
  std::vector<std::uint8_t> bytes(answer->body.begin(), answer->body.end());
  answer->body.clear();
  // Bytes that fail the check never reach the caller.
  if (auto ok = verify(release, bytes); !ok) return unexpected(ok.error());
  return bytes;
}

Result<std::filesystem::path, std::string> Updater::install(const InstallLayout& layout, const Release& release,
                                                            std::span<const std::uint8_t> bytes,
                                                            const InstallStepHook& hook) const {
  auto manifest = verify(release, bytes);
  if (!manifest) return unexpected(manifest.error());
  // The version comes from the signed manifest, which verify has found equal to the offered one.
  return install_tree(layout, bytes, manifest->version, config_.limits, hook);
}

}  // namespace omvi::updates
