/*
 * Parses service text through the core JSON reader with the depth limit set to 16.
 */
#include "translation/service_json.h"

namespace omvi::translation {

Result<nlohmann::json, core::JsonError> read_service_json(std::string_view text) {
  core::JsonReadOptions options;
  options.max_depth = kServiceJsonMaxDepth;
  return core::parse_sorted_json(text, options);
}

}  // namespace omvi::translation
