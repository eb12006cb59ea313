// The test server base and the HTTP client against each other, over real
// loopback sockets.
#include "tests/services/common/test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_async.h"
#include "net/http_client.h"

namespace omvi::testing {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Sends three requests one after another through the blocking client, so the recordings can be
// checked by index afterwards. The request that matches no route must be recorded as well, which
// is why three are expected and not two.
TEST(TestServerHttp, RoutesRecordsAndAnswers) {
  TestServer server;
  server.route("POST", "/v1/items", [](const RecordedRequest& r) {
    // The body is spliced in unquoted, so it has to be JSON already: "[1]" comes back as
    // {"echo":[1]}.
    return HttpReply{201, {{"Request-Id", "req-1"}}, "{\"echo\":" + r.body + "}"};
  });
  server.route("GET", "/v1/items/*", [](const RecordedRequest& r) { return HttpReply{200, {}, "\"" + r.path + "\""}; });

  net::HttpClient client;
  net::HttpRequest post;
  post.method = "POST";
  post.url = server.http_url("/v1/items");
  post.body = "[1]";
  post.add_header("Content-Type", "application/json");
  // An empty value must arrive as a header that is present. header() returns an optional, so a
  // dropped header would give nullopt and fail the comparison with "" below.
  post.add_header("X-Empty", "");
  auto created = client.send(post);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "{\"echo\":[1]}");
  EXPECT_EQ(created->header("request-id"), "req-1");

  net::HttpRequest get;
  // The query tells the two recorded fields apart: the handler answers with the path, without
  // "?x=1", while the recorded target keeps it.
  get.url = server.http_url("/v1/items/abc?x=1");
  auto read = client.send(get);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "\"/v1/items/abc\"");

  net::HttpRequest missing;
  missing.url = server.http_url("/nope");
  EXPECT_EQ(client.send(missing)->status, 404);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "[1]");
  EXPECT_EQ(requests[0].header("x-empty"), "");
  EXPECT_EQ(requests[1].target, "/v1/items/abc?x=1");
  // Less-or-equal, because two requests may get the same reading of the steady clock.
  EXPECT_LE(requests[0].at, requests[1].at);
}

// Three ways a send can fail after the request was accepted for sending, each with an error kind
// of its own: no answer in time, a connection closed without an answer, and a body above the
// limit.
TEST(TestServerHttp, ClientTimeOutDropAndBodyLimit) {
  TestServer server;
  // The delay of 3 s is far above the client's 200 ms, so the time-out wins even on a slow
  // machine.
  server.route("GET", "/slow", [](const RecordedRequest&) { return HttpReply{200, {}, "{}", "", 3s}; });
  server.route("GET", "/drop", [](const RecordedRequest&) { HttpReply reply;
    reply.drop = true;
    return reply;
  });
  server.route("GET", "/big", [](const RecordedRequest&) { return HttpReply{200, {}, std::string(4096, 'x')}; });

  net::HttpClient client;
  net::HttpRequest slow;
  slow.url = server.http_url("/slow");
  slow.timeout = 200ms;
  auto timed_out = client.send(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, net::HttpErrorKind::timeout);

  net::HttpRequest drop;
  drop.url = server.http_url("/drop");
  auto dropped = client.send(drop);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, net::HttpErrorKind::transport);

  net::HttpRequest big;
  big.url = server.http_url("/big");
  big.max_body_bytes = 1000;
  auto too_large = client.send(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, net::HttpErrorKind::too_large);
  // The limit is inclusive: 4096 bytes pass with a limit of 4096, while 1000 refused the same
  // body.
  big.max_body_bytes = 4096;
  EXPECT_TRUE(client.send(big));
}

// Requests the client must refuse before it opens a socket. No route is registered; the server is
// there to count connections, and the count must stay at zero.
TEST(TestServerHttp, RefusedRequestsNeverConnect) {
  TestServer server;
  net::HttpClient client;
  struct Case {
    const char* name;
    net::HttpRequest request;
    net::HttpErrorKind kind;
  };
  net::HttpRequest crlf;
  crlf.url = server.http_url("/x");
  // The CR LF would end this header and start a second one on the wire. The "abc" in the value is
  // what the loop below looks for in the error message.
  crlf.add_header("Authorization", "Bearer abc\r\nX-Injected: 1", true);
  net::HttpRequest bad_name;
  bad_name.url = server.http_url("/x");
  bad_name.add_header("Bad Name", "v");
  net::HttpRequest insecure;
  // Plain http with a credential to an address that is not loopback gives the insecure kind. The
  // crlf case also uses plain http, but to loopback, and there the malformed value decides.
  insecure.url = "http://192.0.2.1:9/x";  // TEST-NET: would hang if ever connected
  insecure.add_header("Authorization", "Bearer abc", true);
  net::HttpRequest bad_url;
  bad_url.url = "http://127.0.0.1:0/x";
  for (auto& c : std::vector<Case>{{"crlf", crlf, net::HttpErrorKind::invalid_request},
                                   {"name", bad_name, net::HttpErrorKind::invalid_request},
                                   {"insecure", insecure, net::HttpErrorKind::insecure},
                                   {"url", bad_url, net::HttpErrorKind::invalid_request}}) {
    SCOPED_TRACE(c.name);
    auto result = client.send(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message.find("abc"), std::string::npos) << "an error must never show a secret";
  }
  EXPECT_EQ(server.tcp_connections(), 0u);
}

TEST(TestServerHttp, AsyncSendRunsOnThePoolAndResumesOnTheCaller) {
  TestServer server;
  server.route("GET", "/ok", [](const RecordedRequest&) { return HttpReply{200, {}, "{}"}; });
  net::HttpClient client;
  // With a single pool thread, the id stored by the task posted below belongs to the one thread
  // that this pool's executor can run work on.
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  std::thread::id pool_thread;
  std::thread::id resumed_on;
  boost::asio::post(pool, [&] { pool_thread = std::this_thread::get_id(); });
  net::HttpRequest request;
  request.url = server.http_url("/ok");
  // The coroutine only starts once io.run() is called, so the references it captures are still
  // alive and its first step runs on this thread. An exception in it would surface at done.get().
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        auto response = co_await net::async_send(client, request, pool.get_executor());
        resumed_on = std::this_thread::get_id();
        // A failed send becomes -1, which shows as a wrong status below instead of dereferencing
        // an empty result.
        co_return response ? response->status : -1;
      },
      boost::asio::use_future);
  std::thread::id io_thread = std::this_thread::get_id();
  // Returns when the coroutine has finished and no work is left, so done.get() does not block
  // after it.
  io.run();
  EXPECT_EQ(done.get(), 200);
  EXPECT_NE(pool_thread, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
  ASSERT_EQ(server.requests().size(), 1u);
  pool.join();
}

// Plays a script against a Beast client and checks both sides: the frames the client sees, and
// what the server recorded, in order.
TEST(TestServerWebSocket, ScriptedConnectionIsRecorded) {
  TestServer server;
  server.websocket("/ws", [](std::shared_ptr<WsSession> s) {
    // The wait counts data messages only, so the ping does not count: "one" and the binary message
    // make two, and then the server closes with 4008.
    return run_steps(s, {ws_step::Accept{"proto"}, ws_step::SendText{"hello"}, ws_step::WaitMessages{2},
                         ws_step::Close{4008}});
  });

  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(*resolver.resolve("127.0.0.1", std::to_string(server.port())).begin());
  // Must be set before the handshake, as the decorator edits the upgrade request while it is
  // built. Two protocols are offered and the server has to pick the first alone.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(beast::http::field::sec_websocket_protocol, "proto, secret"); }));
  websocket::response_type res;
  ws.handshake(res, "127.0.0.1", "/ws?a=1");
  EXPECT_EQ(res[beast::http::field::sec_websocket_protocol], "proto");

  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
  ws.ping("12345678");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string("one")));
  ws.binary(true);
  // The explicit length keeps the payload at two bytes whatever their values.
  ws.write(boost::asio::buffer(std::string("\x01\x02", 2)));
  // read() appends to the buffer, so "hello" is removed before the next read.
  buffer.clear();
  beast::error_code ec;
  // The client learns of the close by reading. The read ends with the closed error, and the code
  // is then found in reason().
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4008);

  // The client can see the close before the server's thread has recorded the end, so the events
  // are compared only after that last entry is there.
  ASSERT_TRUE(server.wait_ws_events([](const auto& e) { return !e.empty() && e.back().kind == WsEventKind::ended; }));
  auto events = server.ws_events();
  std::vector<WsEventKind> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<WsEventKind>{WsEventKind::opened, WsEventKind::ping, WsEventKind::text,
                                             WsEventKind::binary, WsEventKind::ended}));
  EXPECT_EQ(events[1].data, "12345678");
  // The upgrade request is recorded among the HTTP requests too, with its headers and full target.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("sec-websocket-protocol"), "proto, secret");
  EXPECT_EQ(server.requests()[0].target, "/ws?a=1");
}

TEST(TestServerWebSocket, StopClosesLiveConnections) {
  TestServer server;
  // Hold waits up to 60 s by default, so the script will not end the connection by itself before
  // stop() is called.
  server.websocket("/ws", [](std::shared_ptr<WsSession> s) { return run_steps(s, {ws_step::Accept{}, ws_step::Hold{}}); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(*resolver.resolve("127.0.0.1", std::to_string(server.port())).begin());
  ws.handshake("127.0.0.1", "/ws");
  server.stop();
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  // Any error will do: whether the client sees a Close frame, an end of stream or a reset depends
  // on how the connection is torn down.
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace omvi::testing
