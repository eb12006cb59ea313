/*
 * Splits http, https, ws and wss URLs into scheme, host, port and target, and answers questions
 * about hosts and header text. parse_url reads from left to right and returns at the first fault
 * with a message, so a Url it gives back has a lower-case host, a non-zero port and a target that
 * begins with a slash. may_carry_secret relies on that form and hands the host to
 * is_loopback_host, which compares text and never looks a name up.
 */
#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cctype>

namespace omvi::net {
// Only A to Z change, whatever the locale; other bytes, UTF-8 ones included, are copied as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

namespace {

// A host name or IPv4 address as RFC 3986 writes one (letters, digits,
// "-._~", the sub-delimiters and percent escapes): no brackets, back slashes
// or other characters that another URL reader would split differently.
bool is_reg_name(std::string_view host) {
  // The colon is left out because parse_url cuts the host at the first one. An empty host passes,
  // as all_of is true for no characters, so parse_url tests for that separately.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// inet_pton reads up to a NUL, hence a std::string and not a view. It takes no zone, so
// fe80::1%25eth0 is refused.
bool is_ipv6_literal(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  unsigned first = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = host.find('.', pos);
    std::string_view part = host.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Canonical dotted decimal only: libcurl reads a leading zero as octal and
    // would resolve a name like "127.0.0.08" by DNS instead.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so the pointer check turns away a part such as 1a.
    if (ec != std::errc() || ptr != part.data() + part.size() || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (end == std::string_view::npos) break;
    // After a trailing dot pos equals the length, so the next part is empty and the host is
    // refused.
    pos = end + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

// In a parsed host a colon can only come from an IPv6 literal, so it decides on the brackets. The
// port is written even when it is the scheme's default.
std::string Url::host_and_port() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<Url, std::string> parse_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return unexpected(std::string("URL holds a space or control character"));
  }
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return unexpected(std::string("URL has no scheme"));
  Url url;
  url.scheme = ascii_lower(text.substr(0, sep));
  std::uint16_t default_port = 0;
  if (url.scheme == "http" || url.scheme == "ws") {
    default_port = 80;
  } else if (url.scheme == "https" || url.scheme == "wss") {
    default_port = 443;
  } else {
    return unexpected("unsupported URL scheme \"" + url.scheme + "\"");
  }
  std::string_view rest = text.substr(sep + 3);
  // With [::1]:8080?q after the scheme, the authority is [::1]:8080 and the tail ?q, which gives
  // host ::1, port 8080 and target /?q.
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Tested before the split at the colon, which would take user as the host in user:pw@host. An @
  // in the path or query is still accepted.
  if (authority.find('@') != std::string_view::npos) return unexpected(std::string("URL holds user information"));

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("URL has an unclosed IPv6 address"));
    url.host = ascii_lower(authority.substr(1, close - 1));
    if (!is_ipv6_literal(url.host)) return unexpected(std::string("URL has an invalid IPv6 address"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(std::string("URL has junk after its IPv6 address"));
      port_text = after.substr(1);
      if (port_text.empty()) return unexpected(std::string("URL has an empty port"));
    }
  } else {
    std::size_t colon = authority.find(':');
    url.host = ascii_lower(authority.substr(0, colon));
    if (!is_reg_name(url.host)) return unexpected(std::string("URL has an invalid host"));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return unexpected(std::string("URL has an empty port"));
    }
  }
  if (url.host.empty()) return unexpected(std::string("URL has no host"));
  url.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // 65536 fits in unsigned and is caught by the range test; a number too large for unsigned is
    // caught by ec.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return unexpected(std::string("URL has an invalid port"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  // Cut before the test for an empty tail, so a tail of only #frag becomes a single slash.
  std::size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty()) {
    url.target = "/";
  } else if (tail.front() == '?') {
    url.target = "/" + std::string(tail);
  } else {
    url.target = std::string(tail);
  }
  return url;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || is_ipv4_loopback(h);
}

bool may_carry_secret(const Url& url) {
  if (url.secure()) return true;
  // The scheme is tested again because a Url can also be filled in without parse_url.
  return (url.scheme == "http" || url.scheme == "ws") && is_loopback_host(url.host);
}

// As unsigned char, bytes from 0x80 up are not below 0x20, so UTF-8 text passes.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out.append(path);
  return out;
}

}  // namespace omvi::net
