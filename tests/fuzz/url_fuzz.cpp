// URLs from settings, service answers (stream URLs) and the environment. An
// accepted URL writes back to text that reads the same; a host taken for
// loopback (where a secret may go over plain http) is one the resolver also
// reads as a loopback address, never a name it would look up.
#include "net/url.h"
#include "tests/fuzz/fuzz_check.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

using namespace omvi::net;

namespace {

bool resolver_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = omvi::fuzz::as_text(data, size);
  if (is_loopback_host(text) && std::memchr(data, 0, size) == nullptr) {
    std::string host(text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    OMVI_FUZZ_CHECK(resolver_loopback(ascii_lower(host)));
  }
  (void)is_valid_header_value(text);
  (void)is_valid_header_name(text);
  (void)join_url(text, "/v1/me");

  const auto url = parse_url(text);
  if (!url) return 0;
  OMVI_FUZZ_CHECK(!url->host.empty() && url->port != 0 && !url->target.empty() && url->target.front() == '/');
  OMVI_FUZZ_CHECK(url->target.find('#') == std::string::npos);
  if (may_carry_secret(*url) && !url->secure()) OMVI_FUZZ_CHECK(resolver_loopback(url->host));
  const auto again = parse_url(url->scheme + "://" + url->host_and_port() + url->target);
  OMVI_FUZZ_CHECK(again.has_value());
  OMVI_FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
                  again->target == url->target);
  return 0;
}
