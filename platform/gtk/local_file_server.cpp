/*
 * Serves files over HTTP from coroutines that all run on one io_context thread, so the state they
 * share needs no lock. start() builds a Server and calls listen(), which binds the port, fixes the
 * host, token and base strings and only then starts the thread that reads them. accept_loop()
 * spawns one serve() for each connection it has room for; serve() reads a request head, lets
 * respond() judge it, sends the header and streams the body in chunks. Destroying the server stops
 * the loop and joins the thread.
 */
#include "platform/gtk/local_file_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "core/named_thread.h"
#include "core/uuid.h"

namespace omvi::platform::gtk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A secret of 244 random bits, as 64 hex digits.
std::string make_token() {
  // A UUID prints as 36 characters, 4 of them hyphens, so two leave 64 digits. Version 4 fixes 6
  // of the 128 bits, hence 2 x 122 random bits.
  std::string token = core::uuid_v4() + core::uuid_v4();
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  return token;
}

// Equal without an early return on the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Once two bytes differ, `diff` keeps a set bit that later equal bytes cannot clear: 'a' ^ 'b'
  // leaves 3.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class Server final : public LocalFileServer {
 public:
  Server(std::shared_ptr<const desktop::LocalFileScope> scope, std::string page_origin, core::LogSink* log)
      : scope_(std::move(scope)),
        page_origin_(std::move(page_origin)),
        log_(log ? *log : core::null_log_sink(), "files"),
        acceptor_(io_) {}

  // stop() makes run() return without waiting for transfers in progress. The join must come before
  // the members go, because handlers on that thread use them; so the server must not be destroyed
  // from its own thread.
  ~Server() override {
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    io_.stop();
    thread_ = core::NamedThread();  // joins
  }

  Result<void, std::string> listen() {
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected("cannot listen on 127.0.0.1: " + ec.message());
    const auto port = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port);
    token_ = make_token();
    base_ = "http://" + host_ + "/" + token_;
    // Spawned before the thread starts, so that run() finds work; with none it would return at
    // once and nothing would be served.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = core::NamedThread("omvi-files", [this](std::stop_token) { io_.run(); });
    return {};
  }

  const std::string& base() const override { return base_; }

 private:
  asio::awaitable<void> accept_loop() {
    while (acceptor_.is_open()) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        continue;
      }
      // Over the limit the connection is accepted and closed without an answer, rather than left
      // waiting in the listen queue.
      if (open_ >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++open_;
      // The completion handler also runs when serve() ends by an exception, so the slot is given
      // back either way.
      asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), [this](std::exception_ptr) { --open_; });
    }
  }

  // One connection: requests one after another while the reader keeps it.
  asio::awaitable<void> serve(beast::tcp_stream stream) {
    // Outlives the single request: a read may take in bytes of the next one, which the next parser
    // must find here.
    beast::flat_buffer buffer(8192);
    std::array<char, 64 * 1024> chunk{};
    while (true) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(8192);
      parser.body_limit(0);
      // Set before the read, so it also limits how long a kept-alive connection may stay idle
      // between requests.
      stream.expires_after(kHeadTimeout);
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)read_n;
      if (read_ec) co_return;
      const auto& req = parser.get();

      desktop::LocalFileResponse answer = respond(req);
      http::response<http::empty_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, answer.content_type);
      res.set(http::field::cache_control, "no-store");
      // The answer depends on the Origin: CORS access for the pages' own
      // origin, exactly; respond() refused every other.
      res.set(http::field::vary, "Origin");
      if (const auto origin = req.find(http::field::origin); origin != req.end() && origin->value() == page_origin_) {
        res.set(http::field::access_control_allow_origin, page_origin_);
        // The media player reads these to seek by ranges.
        res.set(http::field::access_control_expose_headers, "Content-Range, Accept-Ranges, Content-Length");
      }
      for (const auto& [name, value] : answer.headers)
        if (name != "Content-Length") res.set(name, value);
      // On a kept-alive connection the reader finds the next answer by this length, so it must
      // equal the bytes sent below; a refusal sends none.
      res.content_length(answer.status >= 400 ? 0 : answer.body.remaining());
      // A HEAD answer states the length it would have sent.
      if (req.method() == http::verb::head && answer.status < 400)
        for (const auto& [name, value] : answer.headers)
          if (name == "Content-Length") res.set(http::field::content_length, value);
      res.keep_alive(req.keep_alive());

      http::response_serializer<http::empty_body> serializer(res);
      stream.expires_after(kStallTimeout);
      auto [head_ec, head_n] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
      (void)head_n;
      if (head_ec) co_return;
      while (answer.body.remaining() > 0) {
        auto got = answer.body.read(chunk.data(), chunk.size());
        if (!got || *got == 0) {
          // The file failed or became shorter than the length already sent:
          // the connection is all that can say so.
          if (!got) log_.warn("reading an allowed file failed: " + got.error());
          co_return;
        }
        // Renewed for each chunk: a long film may take hours, as long as no single chunk of up to
        // 64 KiB takes longer than the limit.
        stream.expires_after(kStallTimeout);
        auto [write_ec, written] =
            co_await asio::async_write(stream, asio::buffer(chunk.data(), *got), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_ec) co_return;  // the reader went (a seek, the page closed)
      }
      if (!res.keep_alive()) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  desktop::LocalFileResponse respond(const http::request<http::empty_body>& req) {
    // `why` goes to the log only; the client sees the status and an empty body.
    const auto refuse = [&](int status, const char* reason, const std::string& why) {
      log_.warn("refused (" + std::to_string(status) + "): " + why);
      desktop::LocalFileResponse r;
      r.status = status;
      r.reason = reason;
      r.content_type = "text/plain";
      return r;
    };
    // Only this listener's own name: a page of another site that rebinds a
    // name of its own to 127.0.0.1 sends that name.
    if (req[http::field::host] != host_) return refuse(403, "Forbidden", "host " + std::string(req[http::field::host]));
    // Pages of any other origin get nothing, whatever they guessed.
    if (const auto origin = req.find(http::field::origin); origin != req.end() && origin->value() != page_origin_)
      return refuse(403, "Forbidden", "origin " + std::string(origin->value()));
    const std::string_view target(req.target().data(), req.target().size());
    const std::string prefix = "/" + token_ + "/";
    // The size test comes first so that substr() yields exactly 66 characters: two slashes around
    // 64 digits. The token without its closing slash has 65 and is refused here.
    if (target.size() < prefix.size() || !same_secret(target.substr(0, prefix.size()), prefix))
      return refuse(404, "Not Found", "an address without this process's token");
    const auto path = desktop::local_file_path("/" + token_, target);
    if (!path) return refuse(404, "Not Found", "an address that names no path");
    const auto range = req.find(http::field::range);
    std::optional<std::string_view> range_text;
    if (range != req.end()) range_text = std::string_view(range->value().data(), range->value().size());
    const std::string_view method(req.method_string().data(), req.method_string().size());
    // The allow-list, the method and the range are judged by this call; an absent Range header is
    // passed as nullopt, not as empty text.
    auto answer = desktop::answer_local_file(*scope_, *path, method, range_text);
    if (answer.status >= 400) log_.warn("refused (" + std::to_string(answer.status) + "): " + answer.error);
    return answer;
  }

  std::shared_ptr<const desktop::LocalFileScope> scope_;
  const std::string page_origin_;
  core::Logger log_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after it.
  tcp::acceptor acceptor_;
  std::string host_;
  std::string token_;
  std::string base_;
  int open_ = 0;  // connections being served; io thread only
  core::NamedThread thread_;
};

}  // namespace

Result<std::unique_ptr<LocalFileServer>, std::string> LocalFileServer::start(
    std::shared_ptr<const desktop::LocalFileScope> scope, std::string page_origin, core::LogSink* log) {
  auto server = std::make_unique<Server>(std::move(scope), std::move(page_origin), log);
  // On failure the unique_ptr destroys the half-started server; its thread_ is still empty, so
  // there is nothing to join.
  if (auto listening = server->listen(); !listening) return unexpected(listening.error());
  return std::unique_ptr<LocalFileServer>(std::move(server));
}

}  // namespace omvi::platform::gtk
