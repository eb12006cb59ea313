// JSON reading that refuses repeated keys in any object (the common reader
// keeps the last one silently, which hides a page's mistake).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop_api/command_request.h"

namespace omvi::desktop {

// Any thread. The error says what is wrong ("duplicate field `x`", or the
// reader's own description of a syntax error).
Result<desktop::Json, std::string> parse_strict_json(std::string_view text);

}  // namespace omvi::desktop
