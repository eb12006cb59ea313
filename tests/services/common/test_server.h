// A local HTTP and WebSocket server for tests, on Boost.Beast.
//
// It listens on 127.0.0.1 with an ephemeral port and serves on one thread of
// its own. HTTP routes answer with a handler's reply (optionally delayed or
// dropped); WebSocket routes run one coroutine per connection that drives the
// connection step by step (accept or reject the upgrade, delay, send, close,
// stop reading, drop TCP). Everything received is recorded with a timestamp,
// and tests can wait for what they expect. stop() (and the destructor) closes
// the listener and every connection and joins the thread.
//
// Fake services (translation, account, voice, dubbing ...) build on this.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace omvi::testing {

using ServerClock = std::chrono::steady_clock;

struct RecordedRequest {
  ServerClock::time_point at;
  std::size_t connection = 0;  // server-wide connection number, from 1
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every header name, lower case, in the order sent.
  std::vector<std::string> header_names() const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the TCP connection instead of answering
};

using HttpHandler = std::function<HttpReply(const RecordedRequest&)>;

enum class WsEventKind { opened, text, binary, ping, close, ended };

struct WsEvent {
  ServerClock::time_point at;
  std::size_t connection = 0;  // WebSocket connection number, from 1
  WsEventKind kind = WsEventKind::opened;
  std::string data;                       // message or ping payload
  std::optional<std::uint16_t> close_code;  // for close
};

class TestServer;

// One WebSocket connection, driven by its route's coroutine. Every operation
// runs on the server's thread; awaitables must be awaited by that coroutine.
class WsSession {
 public:
  virtual ~WsSession() = default;

  virtual std::size_t index() const = 0;
  virtual const RecordedRequest& request() const = 0;

  // Completes the upgrade, answering with `subprotocol` when given. With
  // `read` false no message is read (and pings stay unanswered) until
  // resume_reading(). Returns false when the handshake failed.
  virtual boost::asio::awaitable<bool> accept(std::optional<std::string> subprotocol, bool read = true) = 0;
  // Refuses the upgrade with an HTTP answer and closes.
  virtual boost::asio::awaitable<void> reject(int status, std::string body = {}) = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
  // A Close frame with that code (none: a Close frame without a code).
  virtual boost::asio::awaitable<void> close(std::optional<std::uint16_t> code, std::string reason = {}) = 0;
  // Stops reading after the read in progress; resume_reading() goes on.
  virtual void stop_reading() = 0;
  virtual void resume_reading() = 0;
  // Reads (resuming a stopped reader) until this connection has received
  // `count` data messages in all, then reads nothing more: what the peer
  // sent after them stays in the socket. A read already under way when this
  // is called may still add one message.
  virtual void read_up_to(std::size_t count) = 0;
  // Closes the TCP connection without a Close frame.
  virtual void drop() = 0;
  // Waits until this connection has received `count` data messages (text or
  // binary) in all, or the peer went away, or the time-out ran out. Returns
  // whether the count was reached.
  virtual boost::asio::awaitable<bool> wait_messages(std::size_t count, std::chrono::milliseconds timeout) = 0;
  // Waits until the peer has closed or dropped the connection.
  virtual boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds timeout) = 0;
  virtual bool ended() const = 0;
  // Data messages received so far on this connection.
  virtual std::vector<WsEvent> received() const = 0;
  // Their number, and those from the `first`-th on: cheap for a connection
  // that receives many frames.
  virtual std::size_t message_count() const = 0;
  virtual std::vector<WsEvent> messages_from(std::size_t first) const = 0;
};

using WsHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsSession>)>;

// A plain sequence of steps for a WebSocket connection.
namespace ws_step {
struct Accept {
  std::optional<std::string> subprotocol;
  bool read = true;
};
struct Reject {
  int status = 403;
  std::string body{};
};
struct Delay {
  std::chrono::milliseconds duration;
};
struct SendText {
  std::string text;
};
struct SendBinary {
  std::string bytes;
};
struct Close {
  std::optional<std::uint16_t> code;
};
struct StopReading {};
struct ResumeReading {};
struct DropTcp {};
struct WaitMessages {
  std::size_t count;
  std::chrono::milliseconds timeout{5000};
};
// Reads exactly `count` data messages in all (WsSession::read_up_to), then
// stops reading; best after an Accept that does not read.
struct ReadMessages {
  std::size_t count;
  std::chrono::milliseconds timeout{30'000};
};
// Keeps the connection (reading) until the peer ends it.
struct Hold {
  std::chrono::milliseconds timeout{60'000};
};
}  // namespace ws_step

using WsStep = std::variant<ws_step::Accept, ws_step::Reject, ws_step::Delay, ws_step::SendText, ws_step::SendBinary,
                            ws_step::Close, ws_step::StopReading, ws_step::ResumeReading, ws_step::DropTcp,
                            ws_step::WaitMessages, ws_step::ReadMessages, ws_step::Hold>;

// Runs the steps in order on one connection.
boost::asio::awaitable<void> run_steps(std::shared_ptr<WsSession> session, std::vector<WsStep> steps);

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes are matched on the path: exact, or by prefix for a pattern that
  // ends with "*". Later routes with the same pattern replace earlier ones.
  // Any thread, also while serving.
  void route(std::string method, std::string pattern, HttpHandler handler);
  void websocket(std::string pattern, WsHandler handler);

  std::uint16_t port() const { return port_; }
  std::string http_url(std::string_view path = "") const;
  std::string ws_url(std::string_view path = "") const;

  // Recordings, in order received. Any thread.
  std::vector<RecordedRequest> requests() const;
  std::vector<WsEvent> ws_events() const;
  std::size_t tcp_connections() const;

  // Blocks until `done` (called under the recording lock) holds, or the
  // time-out runs out; returns whether it held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_ws_events(const std::function<bool(const std::vector<WsEvent>&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs `fn` on the server's thread and returns whether it ran within
  // `timeout`; a test marks the thread this way (to leave the server out of
  // an allocation count, say).
  bool run_on_server_thread(std::function<void()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the listener and every connection, and joins the thread.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace omvi::testing
