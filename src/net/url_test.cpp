/*
 * Checks the URL and header helpers through their public functions, mostly with tables of input
 * and expected result. The secret test chains parse_url and may_carry_secret, so its URLs have to
 * parse before the rule is tried. The cases need no network, and SCOPED_TRACE names the row that
 * failed.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace omvi::net {
namespace {

TEST(ParseUrl, ReadsSchemeHostPortAndTarget) {
  // The rows cover default ports, upper case in scheme and host, a query with no path, and a
  // fragment that is dropped.
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"wss://stream.example.com/v1/s?x=1#frag", "wss", "stream.example.com", 443, "/v1/s?x=1"},
      {"WS://127.0.0.1:9000", "ws", "127.0.0.1", 9000, "/"},
      {"http://[::1]:8080?q", "http", "::1", 8080, "/?q"},
      {"https://Example.COM", "https", "example.com", 443, "/"},
      {"http://[::FFFF:127.0.0.1]:1/", "http", "::ffff:127.0.0.1", 1, "/"},
      {"https://my_host-1.example~x.com/", "https", "my_host-1.example~x.com", 443, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    // Ends the test at the first row that does not parse, since the lines below read through url.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(ParseUrl, RejectsMalformedAndUnsafeUrls) {
  // Port 65536 is one past the top of the range. The text with CR and LF would add a header line
  // to a request if it were accepted.
  for (const char* text : {"", "example.com/x", "ftp://example.com/", "http://", "http://host:0/", "http://host:65536/",
                           "http://host:/", "http://user:pw@host/", "http://ho st/", "http://host/\r\nX: y",
                           "http://[::1/",
                           // Brackets hold an IPv6 address and nothing else (the first found by
                           // fuzzing: the host "[1", which wrote back as an unreadable URL).
                           "wss://[[1]/a", "http://[localhost]/", "http://[127.0.0.1]/", "http://[]/",
                           "http://[fe80::1%25eth0]/", "http://a[b/", "http://a]b/", "http://127.0.0.1\\x/",
                           "http://h\"o/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text));
  }
}

TEST(SecretRule, OnlyTlsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/", true}, {"wss://api.example.com/", true},  {"http://api.example.com/", false},
      {"ws://10.0.0.1/", false},          {"ws://127.0.0.1:1/", true},       {"http://127.8.9.10/", true},
      {"http://localhost/", true},        {"http://[::1]/", true},           {"http://127.0.0.1.evil.com/", false},
      {"http://128.0.0.1/", false},       {"http://127.0.0.08/", false},     {"http://0127.0.0.1/", false},
      {"http://127.000.0.1/", false},     {"http://127.0.0.0/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(may_carry_secret(*url), c.allowed);
  }
}

TEST(HeaderChecks, ControlCharactersOtherThanTabAreRefused) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_FALSE(is_valid_header_value("abc\r\nInjected: 1"));
  EXPECT_FALSE(is_valid_header_value("abc\n"));
  // The length is given because a plain literal would end at the NUL and test only the letter a,
  // which is valid.
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_TRUE(is_valid_header_name("Ulmar-Version"));
  EXPECT_FALSE(is_valid_header_name("Bad Name"));
  EXPECT_FALSE(is_valid_header_name(""));
}

TEST(JoinUrl, RemovesEveryTrailingSlashOfTheBaseOnly) {
  EXPECT_EQ(join_url("https://a.example/", "/v1/me"), "https://a.example/v1/me");
  EXPECT_EQ(join_url("https://a.example///", "/v1/me"), "https://a.example/v1/me");
  // The base ends in a space, which stops the stripping at once; join_url neither trims nor checks
  // it.
  EXPECT_EQ(join_url("https://a.example/api ", "/v1/me"), "https://a.example/api /v1/me");
  EXPECT_EQ(join_url("", "/v1/me"), "/v1/me");
}

}  // namespace
}  // namespace omvi::net
