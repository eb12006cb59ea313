/*
 * Picks the service URL by falling through three sources in order, returning the first usable one
 * without trimming or otherwise normalising it.
 */
#include "translation/base_url.h"

#include "core/build_info.h"
#include "core/env.h"

namespace omvi::translation {

namespace {
// An empty view counts as blank too.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}
}  // namespace

std::string translation_base_url(std::optional<std::string_view> requested) {
  if (requested && !blank(*requested)) return std::string(*requested);
  if (auto env = core::env_text(kTranslationUrlVariable)) return *env;
  return std::string(core::kDefaultTranslationUrl);
}

}  // namespace omvi::translation
