/*
 * Runs an HTTP and WebSocket server on a free loopback port, with one thread that drives an
 * io_context. The accept loop starts a coroutine for each connection, which reads requests,
 * records them, looks up a handler by path and writes its reply; an upgrade request gets a session
 * object instead, which the handler drives. Sockets and sessions belong to the server thread and
 * need no lock, while routes, records and counters are shared with test threads under one mutex
 * and condition variable. Stopping posts the closing of connections to the server thread and then
 * joins it.
 */
#include "tests/services/common/test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <list>

namespace omvi::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Completions come back as a tuple that starts with the error code instead of throwing, so a lost
// connection is an ordinary result and does not reach rethrow().
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Completion of every server task: a failure is a fault of the test service
// and must not pass unnoticed.
void rethrow(std::exception_ptr failure) {
  // Thrown from a completion handler, the exception leaves io.run() on the server thread, where
  // nothing catches it, and the process terminates. This covers exceptions from route handlers
  // too.
  if (failure) std::rethrow_exception(failure);
}

bool matches(const std::string& pattern, const std::string& path) {
  // A trailing star matches by prefix: "/v1*" takes "/v1" and "/v1/x" but not "/v2". A star
  // anywhere else is compared literally.
  if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == path;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(lower(h.first));
  return out;
}

struct TestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};

  mutable std::mutex mutex;
  std::condition_variable cv;
  struct HttpRoute {
    std::string method, pattern;
    HttpHandler handler;
  };
  struct WsRoute {
    std::string pattern;
    WsHandler handler;
  };
  std::vector<HttpRoute> http_routes;
  std::vector<WsRoute> ws_routes;
  std::vector<RecordedRequest> requests;
  std::vector<WsEvent> ws_events;
  // Both counts number from 1 and run apart. If the second TCP connection is the first to upgrade,
  // its RecordedRequest.connection is 2 and its WsEvent.connection is 1.
  std::size_t tcp_count = 0;
  std::size_t ws_count = 0;
  // What stop() closes: every live connection (server thread only).
  std::list<std::pair<std::weak_ptr<void>, std::function<void()>>> closers;

  void record(RecordedRequest r) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
    cv.notify_all();
  }
  void record(WsEvent e) {
    std::lock_guard lock(mutex);
    ws_events.push_back(std::move(e));
    cv.notify_all();
  }
  std::optional<HttpHandler> find_http(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    // The newest route is tried first, so a later route() overrides an earlier one for the same
    // path. The handler is returned as a copy and runs outside the lock, so it may itself call
    // methods that take the mutex.
    for (auto it = http_routes.rbegin(); it != http_routes.rend(); ++it) {
      if (it->method == method && matches(it->pattern, path)) return it->handler;
    }
    return std::nullopt;
  }
  std::optional<WsHandler> find_ws(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = ws_routes.rbegin(); it != ws_routes.rend(); ++it) {
      if (matches(it->pattern, path)) return it->handler;
    }
    return std::nullopt;
  }

  awaitable<void> accept_loop();
  awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream, std::size_t number);
};

namespace {

// Drives one upgraded connection. The handler's coroutine and the read loop take turns on the
// server thread and meet through the plain fields below and notify().
class WsSessionImpl final : public WsSession, public std::enable_shared_from_this<WsSessionImpl> {
 public:
  WsSessionImpl(TestServer::Impl* server, std::shared_ptr<beast::tcp_stream> stream,
                http::request<http::string_body> upgrade, RecordedRequest record, std::size_t number)
      : server_(server),
        stream_(std::move(stream)),
        ws_(std::move(*stream_)),
        upgrade_(std::move(upgrade)),
        record_(std::move(record)),
        number_(number) {}

  std::size_t index() const override { return number_; }
  const RecordedRequest& request() const override { return record_; }

  awaitable<bool> accept(std::optional<std::string> subprotocol, bool read) override {
    ws_.read_message_max(16u << 20);
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    // ws_ stores the callback and the session owns ws_, so a shared_ptr here would keep the
    // session alive for good. Beast calls it from read operations, so pings go unrecorded while
    // reading is paused.
    std::weak_ptr<WsSessionImpl> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (self && kind == websocket::frame_type::ping) {
        self->server_->record(WsEvent{ServerClock::now(), self->number_, WsEventKind::ping, std::string(payload), {}});
      }
    });
    auto [ec] = co_await ws_.async_accept(upgrade_, tuple_awaitable);
    if (ec) {
      ended_ = true;
      co_return false;
    }
    accepted_ = true;
    reading_ = read;
    server_->record(WsEvent{ServerClock::now(), number_, WsEventKind::opened, {}, {}});
    // The captured pointer keeps the session alive while the loop runs, even after the handler has
    // returned. The loop is started with reading off as well; it then waits until reading is
    // resumed.
    asio::co_spawn(ws_.get_executor(), [self = shared_from_this()] { return self->read_loop(); }, rethrow);
    co_return true;
  }

  awaitable<void> reject(int status, std::string body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    // No handshake has taken place, so the answer goes as plain HTTP to the stream below ws_.
    // drop() then records an ended event with no opened event before it.
    co_await http::async_write(beast::get_lowest_layer(ws_), res, tuple_awaitable);
    drop();
  }

  awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(ws_.get_executor(), d);
    co_await t.async_wait(tuple_awaitable);
  }

  awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    // The by-value parameter keeps the buffer in the coroutine frame until the write is done.
    // Beast allows one write at a time, so await each send before the next.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    co_return !ec;
  }

  awaitable<bool> send_binary(std::string bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), tuple_awaitable);
    co_return !ec;
  }

  awaitable<void> close(std::optional<std::uint16_t> code, std::string reason) override {
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      cr.reason = reason;
    }
    if (!reading_) {
      // The close handshake needs a reader for the peer's answer.
      resume_reading();
    }
    co_await ws_.async_close(cr, tuple_awaitable);
  }

  // A read already under way is not cancelled, so one more message can still arrive and be
  // counted.
  void stop_reading() override { reading_ = false; }
  void resume_reading() override {
    reading_ = true;
    notify();
  }
  void read_up_to(std::size_t count) override {
    // The limit is a total since the connection opened: read_up_to(3) after two messages lets one
    // more through.
    read_limit_ = count;
    resume_reading();
  }

  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    dropped_ = true;
    mark_ended(std::nullopt, false);
  }

  awaitable<bool> wait_messages(std::size_t count, std::chrono::milliseconds timeout) override {
    // The count is tested again because the wait also ends with the connection: waiting for 3
    // messages when the peer leaves after 2 gives false without sitting out the timeout.
    co_return co_await wait_for([this, count] { return messages_ >= count || ended_; }, timeout) && messages_ >= count;
  }

  awaitable<bool> wait_ended(std::chrono::milliseconds timeout) override {
    co_return co_await wait_for([this] { return ended_; }, timeout);
  }

  bool ended() const override { return ended_; }
  bool accepted() const { return accepted_; }

  std::size_t message_count() const override { return messages_; }
  std::vector<WsEvent> messages_from(std::size_t first) const override {
    return first < messages_list_.size()
               ? std::vector<WsEvent>(messages_list_.begin() + static_cast<std::ptrdiff_t>(first), messages_list_.end())
               : std::vector<WsEvent>{};
  }

  std::vector<WsEvent> received() const override {
    std::vector<WsEvent> out;
    std::lock_guard lock(server_->mutex);
    for (const auto& e : server_->ws_events) {
      if (e.connection == number_ && (e.kind == WsEventKind::text || e.kind == WsEventKind::binary)) out.push_back(e);
    }
    return out;
  }

 private:
  awaitable<void> read_loop() {
    while (!ended_) {
      if (!may_read()) {
        co_await wait_for([this] { return may_read() || ended_; }, std::chrono::hours(24));
        continue;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      if (ec) {
        std::optional<std::uint16_t> code;
        bool close_frame = ec == websocket::error::closed;
        // A close frame may carry no code, which Beast reports as 0; the event then has none. A
        // connection that breaks without a close frame yields just the ended event.
        if (close_frame && ws_.reason().code != 0) code = ws_.reason().code;
        mark_ended(code, close_frame);
        break;
      }
      WsEvent event{ServerClock::now(), number_, ws_.got_text() ? WsEventKind::text : WsEventKind::binary,
                    beast::buffers_to_string(buffer.data()), {}};
      messages_list_.push_back(event);
      server_->record(std::move(event));
      ++messages_;
      notify();
    }
  }

  bool may_read() const { return reading_ && (!read_limit_ || messages_ < *read_limit_); }

  void mark_ended(std::optional<std::uint16_t> code, bool close_frame) {
    // The first caller wins, so a connection gets one ended event whether drop() or the read loop
    // notices first.
    if (ended_) return;
    ended_ = true;
    if (close_frame) server_->record(WsEvent{ServerClock::now(), number_, WsEventKind::close, {}, code});
    server_->record(WsEvent{ServerClock::now(), number_, WsEventKind::ended, {}, {}});
    notify();
  }

  // Waits on a timer set to the deadline, which notify() cancels to have the condition tested
  // again. If it is still false, a new timer takes the same deadline, so wake-ups do not extend
  // the timeout. No wake-up is lost between test and wait, as nothing else runs on the single
  // thread until the coroutine suspends.
  template <typename Done>
  awaitable<bool> wait_for(Done done, std::chrono::milliseconds timeout) {
    auto deadline = ServerClock::now() + timeout;
    while (!done()) {
      if (ServerClock::now() >= deadline) co_return false;
      auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), deadline);
      waiters_.push_back(timer);
      co_await timer->async_wait(tuple_awaitable);
      waiters_.remove(timer);
    }
    co_return true;
  }

  void notify() {
    for (auto& t : waiters_) t->cancel();
  }

  TestServer::Impl* server_;
  std::shared_ptr<beast::tcp_stream> stream_;  // the moved-from shell of the upgraded stream
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> upgrade_;
  RecordedRequest record_;
  std::size_t number_;
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
  std::size_t messages_ = 0;
  std::vector<WsEvent> messages_list_;  // this connection's data messages
  bool accepted_ = false;
  bool reading_ = false;
  std::optional<std::size_t> read_limit_;
  bool ended_ = false;
  bool dropped_ = false;

 public:
  // For shutdown: the socket actually in use.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
};

RecordedRequest make_record(const http::request<http::string_body>& req, std::size_t connection) {
  RecordedRequest r;
  r.at = ServerClock::now();
  r.connection = connection;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

}  // namespace

awaitable<void> TestServer::Impl::accept_loop() {
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) break;
    std::size_t number;
    {
      std::lock_guard lock(mutex);
      number = ++tcp_count;
      cv.notify_all();
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // Drops entries of finished connections. The list holds weak pointers, so it does not keep a
    // connection open, and a closer's raw pointer is used only while its weak pointer is live.
    closers.remove_if([](const auto& c) { return c.first.expired(); });
    closers.emplace_back(stream, [s = stream.get()] {
      beast::error_code ignored;
      s->socket().close(ignored);
    });
    asio::co_spawn(io, serve(stream, number), rethrow);
  }
}

awaitable<void> TestServer::Impl::serve(std::shared_ptr<beast::tcp_stream> stream, std::size_t number) {
  // The buffer outlives the loop body because a read may take in the start of the next request;
  // the parser is made anew since it handles a single message.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16u << 20);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, tuple_awaitable);
    if (ec) co_return;
    auto req = parser.release();
    RecordedRequest rec = make_record(req, number);

    if (websocket::is_upgrade(req)) {
      record(rec);
      auto handler = find_ws(rec.path);
      if (!handler) {
        http::response<http::string_body> res{http::status::not_found, req.version()};
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(*stream, res, tuple_awaitable);
        co_return;
      }
      std::size_t ws_number;
      {
        std::lock_guard lock(mutex);
        ws_number = ++ws_count;
      }
      auto session = std::make_shared<WsSessionImpl>(this, stream, std::move(req), rec, ws_number);
      // The upgrade moved the socket into the session, so the closer added by accept_loop() no
      // longer reaches it.
      closers.emplace_back(session, [s = session.get()] { s->drop(); });
      co_await (*handler)(session);
      if (session->accepted() && !session->ended()) co_await session->wait_ended(std::chrono::hours(24));
      co_return;
    }

    // The handler is chosen before the request is recorded: recording can wake a test that then
    // adds a route, and that route applies from the next request on.
    auto handler = find_http(rec.method, rec.path);
    record(rec);
    // Runs on the server thread, so a handler that blocks holds up all connections; a wait belongs
    // in reply.delay, which suspends just this one.
    HttpReply reply = handler ? (*handler)(rec) : HttpReply{404, {}, R"({"error":{"code":"not_found"}})"};
    if (reply.delay.count() > 0) {
      asio::steady_timer t(io, reply.delay);
      co_await t.async_wait(tuple_awaitable);
    }
    if (reply.drop) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// A failed accept, a Reject or a DropTcp ends the script; results of sends and waits are ignored,
// so the next step runs even after a timeout. Accept without reading, then ReadMessages 2, takes
// two messages and leaves the rest unread.
awaitable<void> run_steps(std::shared_ptr<WsSession> session, std::vector<WsStep> steps) {
  for (auto& step : steps) {
    if (auto* s = std::get_if<ws_step::Accept>(&step)) {
      if (!co_await session->accept(s->subprotocol, s->read)) co_return;
    } else if (auto* s = std::get_if<ws_step::Reject>(&step)) {
      co_await session->reject(s->status, s->body);
      co_return;
    } else if (auto* s = std::get_if<ws_step::Delay>(&step)) {
      co_await session->sleep(s->duration);
    } else if (auto* s = std::get_if<ws_step::SendText>(&step)) {
      co_await session->send_text(s->text);
    } else if (auto* s = std::get_if<ws_step::SendBinary>(&step)) {
      co_await session->send_binary(s->bytes);
    } else if (auto* s = std::get_if<ws_step::Close>(&step)) {
      co_await session->close(s->code);
    } else if (std::holds_alternative<ws_step::StopReading>(step)) {
      session->stop_reading();
    } else if (std::holds_alternative<ws_step::ResumeReading>(step)) {
      session->resume_reading();
    } else if (std::holds_alternative<ws_step::DropTcp>(step)) {
      session->drop();
      co_return;
    } else if (auto* s = std::get_if<ws_step::WaitMessages>(&step)) {
      co_await session->wait_messages(s->count, s->timeout);
    } else if (auto* s = std::get_if<ws_step::ReadMessages>(&step)) {
      session->read_up_to(s->count);
      co_await session->wait_messages(s->count, s->timeout);
    } else if (auto* s = std::get_if<ws_step::Hold>(&step)) {
      co_await session->wait_ended(s->timeout);
    }
  }
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back after bind. Listening starts
  // before the thread, so a client can connect as soon as the constructor returns, and the accept
  // loop is queued before run(), which would otherwise return for lack of work.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), rethrow);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestServer::~TestServer() { stop(); }

bool TestServer::run_on_server_thread(std::function<void()> fn, std::chrono::milliseconds timeout) {
  // The promise is shared because fn may still run after a timeout has sent the caller on; what fn
  // refers to must live that long.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  asio::post(impl_->io, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return ran.wait_for(timeout) == std::future_status::ready;
}

void TestServer::stop() {
  if (!thread_.joinable()) return;
  // Closing is posted because sockets and closers belong to the server thread; live WebSocket
  // sessions record their ended event here. The caller must be on another thread, since a thread
  // cannot join itself.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& [alive, close] : impl->closers) {
      if (!alive.expired()) close();
    }
    impl->closers.clear();
    impl->io.stop();
  });
  thread_.join();
}

void TestServer::route(std::string method, std::string pattern, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void TestServer::websocket(std::string pattern, WsHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes.push_back({std::move(pattern), std::move(handler)});
}

std::string TestServer::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestServer::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<WsEvent> TestServer::ws_events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_events;
}

std::size_t TestServer::tcp_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tcp_count;
}

bool TestServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // done runs with the mutex held, so it must not call requests(), ws_events() or
  // tcp_connections(), which would lock it again. It is tested on entry and after each record or
  // new connection.
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, done);
}

bool TestServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return impl_->requests.size() >= count; }, timeout);
}

bool TestServer::wait_ws_events(const std::function<bool(const std::vector<WsEvent>&)>& done,
                                std::chrono::milliseconds timeout) {
  return wait_until([&] { return done(impl_->ws_events); }, timeout);
}

}  // namespace omvi::testing
