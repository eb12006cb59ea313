// Reading Ulmar's JSON: session answers, error bodies and stream events all
// go through the strict reader with one depth limit.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

namespace omvi::translation {

// The service's documents are shallow (an event object with a "usage" or
// "error" object in it); a text that nests deeper is refused.
inline constexpr std::size_t kServiceJsonMaxDepth = 16;

// Refuses bad syntax, a repeated key in any object, trailing text and nesting
// deeper than kServiceJsonMaxDepth. Any thread.
Result<nlohmann::json, core::JsonError> read_service_json(std::string_view text);

}  // namespace omvi::translation
