// URL helpers shared by the HTTP client and the WebSocket clients: a small
// parser for http, https, ws and wss URLs, loopback detection, the rule on
// where a secret may travel, header-value checks and base/path joining.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace omvi::net {

struct Url {
  std::string scheme;  // lower case: "http", "https", "ws" or "wss"
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, always starting with "/"; no fragment

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // "host:port" as it goes into a Host header (IPv6 literals bracketed).
  std::string host_and_port() const;
};

// Parses an absolute http(s) or ws(s) URL. Rejects user information, control
// characters and spaces, and ports outside 1..65535. Any thread.
Result<Url, std::string> parse_url(std::string_view text);

// "localhost", 127.0.0.0/8 and ::1. Any thread.
bool is_loopback_host(std::string_view host);

// True when a request carrying a secret (bearer token, service key, client
// secret) may be sent to this URL: https/wss anywhere, http/ws only to a
// loopback address. Any thread.
bool may_carry_secret(const Url& url);

// True when `value` holds no control character other than tab (no CR, LF,
// NUL or DEL), so it cannot split or end a header. Any thread.
bool is_valid_header_value(std::string_view value);

// True for a non-empty HTTP token (RFC 9110 tchar). Any thread.
bool is_valid_header_name(std::string_view name);

// ASCII lower case (host names, scheme and header names). Any thread.
std::string ascii_lower(std::string_view s);

// The base with every trailing "/" removed, followed directly by `path`
// (which normally starts with "/"). Any thread.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace omvi::net
