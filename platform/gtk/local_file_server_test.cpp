// The loopback server of the allowed local files, spoken to over real TCP:
// ranges come back as the file's bytes, several requests share a connection,
// a reader that goes away mid-body does not stop the next, requests without
// the token, for another host, from another origin or for files not allowed
// get nothing, and only the pages' origin is given CORS access.
#include "platform/gtk/local_file_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace omvi::platform::gtk {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The bytes from i * 13 repeat every 256; adding i / 509 shifts that cycle, so byte 0 is 0 while
// byte 512 is 1. This makes data taken from a wrong offset more likely to show up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return s;
}

// "http://127.0.0.1:PORT/TOKEN" as host, port and target prefix.
struct Base {
  // Includes the port, because it is sent unchanged as the Host header, which the server compares
  // as a whole.
  std::string host;
  std::string port;
  std::string prefix;
  explicit Base(const std::string& base) {
    const auto rest = base.substr(std::string("http://").size());
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    port = host.substr(host.find(':') + 1);
    prefix = rest.substr(slash);
  }
};

// One blocking connection, opened by the constructor and closed with the object. Repeated get()
// calls share it, so a test that uses one Client for several requests also checks keep-alive.
class Client {
 public:
  explicit Client(const std::string& port) : socket_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve("127.0.0.1", port));
  }
  // Sends one request and blocks until the whole answer is in. Host and Origin are parameters so
  // that tests can send wrong ones; a nullopt leaves the header out altogether.
  http::response<http::string_body> get(const std::string& target, const std::string& host,
                                        std::optional<std::string> range = std::nullopt,
                                        http::verb method = http::verb::get,
                                        std::optional<std::string> origin = std::nullopt) {
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, host);
    if (range) req.set(http::field::range, *range);
    if (origin) req.set(http::field::origin, *origin);
    req.keep_alive(true);
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // Beast limits a response body to 8 MiB by default; this leaves room above the largest test
    // file.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer states a length but has no body; without this the read would wait for bytes
    // that never come.
    if (method == http::verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  // For tests that must send a request without reading the full answer, which get() cannot do.
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // Kept between calls, since a read may take in more than the answer it was made for.
  boost::beast::flat_buffer buffer_;
};

// An empty base leaves the file's part behind one leading character; that is cut off because
// callers join it to a prefix with their own "/".
std::string encode(const std::string& path) { return desktop::local_file_url("", path).substr(1); }

constexpr const char* kPageOrigin = "omvi://localhost";

// `bytes` written to `path`, which is the one file allowed, and a server of
// it for the pages of kPageOrigin: its address parts and the file's target.
struct Served {
  // Null when the start failed. It must be held for as long as requests are made, because
  // destroying it ends the serving.
  std::unique_ptr<LocalFileServer> server;
  // Optional because Base has no default constructor and there is no address until the server has
  // started.
  std::optional<Base> base;
  std::string target;
};
// Uses EXPECT, since ASSERT cannot be used in a function that returns a value; callers must
// therefore assert `server` before they touch `base`.
Served serve(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server can read it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto scope = std::make_shared<desktop::LocalFileScope>();
  EXPECT_TRUE(scope->allow(path));
  auto started = LocalFileServer::start(scope, kPageOrigin);
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  Served s{std::move(*started), std::nullopt, ""};
  s.base.emplace(s.server->base());
  s.target = s.base->prefix + "/" + encode(path);
  return s;
}

TEST(LocalFileServerTest, ServesRangesOfAllowedFilesOverOneConnection) {
  testing::TempDir dir("omvi-file-server");
  const std::string bytes = pattern(300000);
  // The space and the '#' check that the name survives being encoded in the address and decoded by
  // the server.
  const std::string path = (dir / "a talk #1.mp4").string();
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto scope = std::make_shared<desktop::LocalFileScope>();
  ASSERT_TRUE(scope->allow(path));
  auto server = LocalFileServer::start(scope, kPageOrigin);
  ASSERT_TRUE(server) << server.error();
  const std::string& base = (*server)->base();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  const Base b(base);
  // The slash and the token's 64 digits; no trailing slash.
  EXPECT_EQ(b.prefix.size(), 1u + 64u) << "a 64-digit token: " << base;

  Client client(b.port);
  const std::string target = b.prefix + "/" + encode(path);
  // The file has 300000 bytes, numbered 0 to 299999. "-1000" means the last 1000, so it starts at
  // 299000; an end past the file is cut to 299999, which leaves 10 bytes from 299990. Two ranges
  // are answered by the one span that covers both, 0 to 29. A start at 300000 is past the last
  // byte and gives 416.
  const struct {
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;
    // The slice of `bytes` expected as the body; not used for the 416 case.
    std::size_t first, length;
  } cases[] = {
      {std::nullopt, 200, "", 0, 300000},
      {"bytes=0-", 206, "bytes 0-299999/300000", 0, 300000},
      {"bytes=100000-100099", 206, "bytes 100000-100099/300000", 100000, 100},
      {"bytes=-1000", 206, "bytes 299000-299999/300000", 299000, 1000},
      {"bytes=299990-400000", 206, "bytes 299990-299999/300000", 299990, 10},
      {"bytes=0-9,20-29", 206, "bytes 0-29/300000", 0, 30},
      {"bytes=300000-", 416, "bytes */300000", 0, 0},
  };
  // All on one kept-alive connection, as a media player asks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    auto res = client.get(target, b.host, c.range);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(std::string(res[http::field::content_range]), c.content_range);
    EXPECT_EQ(std::string(res[http::field::accept_ranges]), "bytes");
    if (c.status != 416) {
      EXPECT_EQ(std::string(res[http::field::content_type]), "video/mp4");
      EXPECT_EQ(res.body(), bytes.substr(c.first, c.length));
    }
  }
  // Still the same connection, so this also shows that the 416 before it left the stream in step.
  // The length is that of the range, 19 - 10 + 1.
  auto head = client.get(target, b.host, "bytes=10-19", http::verb::head);
  EXPECT_EQ(head.result_int(), 206u);
  EXPECT_EQ(std::string(head[http::field::content_length]), "10");
  // Sent without a body: the server reads requests with a body limit of 0, and one with a body
  // would end the connection instead of getting a status.
  auto post = client.get(target, b.host, std::nullopt, http::verb::post);
  EXPECT_EQ(post.result_int(), 405u);
}

TEST(LocalFileServerTest, RefusesWhatItWasNotMeantToServe) {
  testing::TempDir dir("omvi-file-server");
  const std::string allowed = (dir / "allowed.webm").string();
  const std::string other = (dir / "other.webm").string();
  for (const auto& p : {allowed, other}) std::ofstream(p) << "data";
  auto scope = std::make_shared<desktop::LocalFileScope>();
  ASSERT_TRUE(scope->allow(allowed));
  auto server = LocalFileServer::start(scope, kPageOrigin);
  ASSERT_TRUE(server) << server.error();
  const Base b((*server)->base());
  std::string wrong_token = b.prefix;
  // Changes one digit and keeps the length, so the request gets past the size test and fails on
  // the comparison itself.
  wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';

  // A wrong or missing token gives 404, and so does an address from which no path can be read,
  // such as the cut-off escape "%2". A path outside the allow-list or a foreign Host gives 403.
  // The first case shows that the setup works, so the refusals are not caused by a broken address.
  const struct {
    const char* name;
    std::string target;
    std::string host;
    unsigned status;
  } cases[] = {
      {"the allowed file", b.prefix + "/" + encode(allowed), b.host, 200},
      {"a file not allowed", b.prefix + "/" + encode(other), b.host, 403},
      {"/etc/passwd", b.prefix + "/" + encode("/etc/passwd"), b.host, 403},
      {"no token", "/" + encode(allowed), b.host, 404},
      {"a wrong token", wrong_token + "/" + encode(allowed), b.host, 404},
      {"the token alone", b.prefix, b.host, 404},
      {"a bad escape", b.prefix + "/%2", b.host, 404},
      {"another host name", b.prefix + "/" + encode(allowed), "localhost:" + b.port, 403},
      {"a rebound name", b.prefix + "/" + encode(allowed), "attacker.example:" + b.port, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that no case depends on how the one before it ended.
    Client client(b.port);
    auto res = client.get(c.target, c.host);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(res.body(), "");
    }
  }
}

// The player reads the video in CORS mode (its sound goes through the page's
// audio context): the pages' own origin, exactly, gets CORS access with byte
// ranges intact; every other origin gets nothing, and no origin gets a
// wildcard; a request without an Origin is served as before, without CORS.
TEST(LocalFileServerTest, GivesCorsAccessToThePagesOriginOnly) {
  testing::TempDir dir("omvi-file-server");
  const std::string bytes = pattern(50000);
  // Exists on disk but is never allowed: serve() allows only the path it is given.
  const std::string other = (dir / "other.webm").string();
  std::ofstream(other) << "data";
  const Served served = serve((dir / "talk.webm").string(), bytes);
  ASSERT_TRUE(served.server);
  const Base& b = *served.base;
  const std::string& target = served.target;

  const struct {
    const char* name;
    // nullopt sends no Origin header, which is served; the text "null" is an opaque origin, which
    // is refused.
    std::optional<std::string> origin;
    std::string target;
    std::optional<std::string> range;
    http::verb method;
    unsigned status;
    const char* allowed;  // Access-Control-Allow-Origin, "" for none
  } cases[] = {
      {"no origin: served without CORS", std::nullopt, target, "bytes=100-199", http::verb::get, 206, ""},
      {"the pages' origin, a range", kPageOrigin, target, "bytes=100-199", http::verb::get, 206, kPageOrigin},
      {"the pages' origin, the whole file", kPageOrigin, target, std::nullopt, http::verb::get, 200, kPageOrigin},
      {"the pages' origin, the length only", kPageOrigin, target, std::nullopt, http::verb::head, 200, kPageOrigin},
      {"the pages' origin, a file not allowed", kPageOrigin, b.prefix + "/" + encode(other), std::nullopt, http::verb::get,
       403, kPageOrigin},
      {"a web site", "https://attacker.example", target, std::nullopt, http::verb::get, 403, ""},
      {"an opaque origin", "null", target, std::nullopt, http::verb::get, 403, ""},
      {"a look-alike host", "omvi://localhost.attacker.example", target, std::nullopt, http::verb::get, 403, ""},
      {"the origin with a path", "omvi://localhost/", target, std::nullopt, http::verb::get, 403, ""},
      {"another port of the loopback", "http://127.0.0.1:8080", target, std::nullopt, http::verb::get, 403, ""},
      {"a preflight is not granted", kPageOrigin, target, std::nullopt, http::verb::options, 405, kPageOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(b.port);
    auto res = client.get(c.target, b.host, c.range, c.method, c.origin);
    EXPECT_EQ(res.result_int(), c.status);
    // Beast gives an empty value for a missing header, so "" stands for no header. The pages'
    // origin gets it on 403 and 405 too, because serve() sets it whatever the status.
    EXPECT_EQ(std::string(res[http::field::access_control_allow_origin]), c.allowed);
    // Expected even without an Origin in the request, since a stored answer must not be reused for
    // a different origin.
    EXPECT_EQ(std::string(res[http::field::vary]), "Origin");
    // A browser takes a preflight as granted for other methods only with this header, so its
    // absence is part of the refusal.
    EXPECT_EQ(res.find(http::field::access_control_allow_methods), res.end());
    EXPECT_EQ(res.find(http::field::access_control_allow_credentials), res.end());
    if (c.status == 206) {
      EXPECT_EQ(std::string(res[http::field::content_range]), "bytes 100-199/50000");
      EXPECT_EQ(res.body(), bytes.substr(100, 100));
    } else if (c.status == 200 && c.method == http::verb::get) {
      EXPECT_EQ(res.body(), bytes);
    } else {
      // Reached by the refusals and by HEAD, whose body the client skips.
      EXPECT_EQ(res.body(), "");
    }
    // True when the text is not empty, that is, when CORS access is expected.
    if (*c.allowed) {
      EXPECT_NE(std::string(res[http::field::access_control_expose_headers]).find("Content-Range"), std::string::npos);
    }
  }
}

TEST(LocalFileServerTest, AReaderThatLeavesMidBodyDoesNotStopTheNext) {
  testing::TempDir dir("omvi-file-server");
  // Many times the server's 64 KiB chunk, so that it is likely still sending when the reader goes.
  const std::string bytes = pattern(8 * 1024 * 1024);
  const Served served = serve((dir / "long.webm").string(), bytes);
  ASSERT_TRUE(served.server);
  const Base& b = *served.base;
  const std::string& target = served.target;
  {
    // Asks for all 8 MiB, reads a little, and goes (a seek does this).
    Client leaving(b.port);
    // Written by hand because get() would read the body to its end. The empty line closes the
    // request head.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + b.host + "\r\nRange: bytes=0-\r\n\r\n";
    asio::write(leaving.socket(), asio::buffer(req));
    char some[1024];
    // Returns once some bytes are there, so the answer has begun before the socket closes at the
    // end of this block.
    leaving.socket().read_some(asio::buffer(some));
  }
  Client next(b.port);
  // Both ends of a range count: 4194304 to 4194403 is 100 bytes, starting 4 MiB into the file.
  auto res = next.get(target, b.host, "bytes=4194304-4194403");
  EXPECT_EQ(res.result_int(), 206u);
  EXPECT_EQ(res.body(), bytes.substr(4194304, 100));
}

}  // namespace
}  // namespace omvi::platform::gtk
