/*
 * Reads and writes the saved settings as one flat JSON object. read_saved gives none at the first
 * unfit member, so callers never see a half-filled record. write_saved spells out empty fields as
 * null, which read_saved takes back as empty.
 */
#include "analytics/analytics_file.h"

#include "account/web_request.h"
#include "core/json.h"

namespace omvi::analytics {

std::optional<Saved> read_saved(std::string_view text) {
  // The members used here sit at the top level, so the depth limit matters only for members that
  // are skipped.
  auto parsed = core::parse_json(text, {.max_depth = 8});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& object = *parsed;
  Saved saved;
  const auto id = object.find("install_id");
  if (id == object.end() || !id->is_string()) return std::nullopt;
  saved.install_id = id->get<std::string>();
  if (const auto enabled = object.find("enabled"); enabled != object.end()) {
    // Null is refused here, unlike for version and joined: only an absent member keeps the default
    // of true.
    if (!enabled->is_boolean()) return std::nullopt;
    saved.enabled = enabled->get<bool>();
  }
  if (!account::read_optional_string(object, "version", saved.version)) return std::nullopt;
  if (!account::read_optional_string(object, "joined", saved.joined)) return std::nullopt;
  return saved;
}

std::string write_saved(const Saved& saved) {
  core::Json out = core::Json::object();
  out["install_id"] = saved.install_id;
  out["enabled"] = saved.enabled;
  out["version"] = saved.version ? core::Json(*saved.version) : core::Json(nullptr);
  out["joined"] = saved.joined ? core::Json(*saved.joined) : core::Json(nullptr);
  return core::dump_json(out);
}

}  // namespace omvi::analytics
