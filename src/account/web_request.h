// The requests to the web account service: its base URL, the program's
// User-Agent, the bearer session token, and the outcome classes callers
// tell apart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http_client.h"

namespace omvi::account {

inline constexpr const char* kWebUrlVariable = "OMVI_WEB_URL";

// OMVI_WEB_URL verbatim when it is set, valid UTF-8 and not empty; else the
// built-in web account URL. Any thread.
std::string web_base_url();

// "omvi/0.1.9 (linux)". Any thread.
const std::string& user_agent();

// A request to "{base}{path}" with the User-Agent, the time-out and, when
// `session_token` is given, the bearer Authorization (sensitive). A request
// with a JSON body gets Content-Type application/json.
net::HttpRequest web_request(std::string method, const std::string& base, const char* path,
                             std::chrono::milliseconds timeout,
                             const std::optional<std::string>& session_token = std::nullopt,
                             std::optional<std::string> json_body = std::nullopt);

// Strict readers of the account answers (`object` must be an object).
// Optional members: absent or null leaves `out` empty and succeeds; a value
// of another type fails.
bool read_optional_string(const core::Json& object, const char* name, std::optional<std::string>& out);
bool read_optional_unsigned(const core::Json& object, const char* name, std::optional<std::uint64_t>& out);
// The member when it is a string (any value that is not an object: none).
std::optional<std::string> string_member(const core::Json& value, const char* name);
// A JSON object parsed strictly from `text` (no repeated member, no trailing
// text); none otherwise.
std::optional<core::Json> parse_object(std::string_view text);

// The body read as JSON; an unreadable body reads as null.
core::Json body_json_or_null(const std::string& body);

inline bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace omvi::account
