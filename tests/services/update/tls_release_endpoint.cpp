/*
 * Runs a small HTTPS server on its own thread. The constructor loads the certificate, starts
 * listening and launches the accept loop, which spawns one coroutine per connection for the
 * handshake, one request and the handler's reply. A single thread runs them all, so handler calls
 * never overlap, and a handler that blocks holds up the other connections too.
 */
#include "tests/services/update/tls_release_endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <thread>

namespace omvi::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The acceptor is built on `io`, so `io` has to be declared before it.
struct TlsReleaseEndpoint::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  std::function<HttpReply(const std::string&)> handler;
  std::atomic<int> requests{0};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(std::move(socket), tls);
    auto [tls_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    // A client that refuses the certificate ends before the counter below, so requests() does not
    // include it.
    if (tls_error) co_return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, tuple);
    if (read_error) co_return;
    ++requests;
    const HttpReply reply = handler(std::string(request.target()));
    // Returning destroys the stream, which closes the connection without a response; the request
    // has still been counted.
    if (reply.drop) co_return;
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::content_type, reply.content_type);
    response.body() = reply.body;
    // Derives Content-Length from the body, so the body must be set first.
    response.prepare_payload();
    response.keep_alive(false);
    co_await http::async_write(stream, response, tuple);
    co_await stream.async_shutdown(tuple);
  }
};

TlsReleaseEndpoint::TlsReleaseEndpoint(const TestCertificate& cert,
                                       std::function<HttpReply(const std::string&)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  impl_->acceptor.open(asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port, which port() reads back from the socket.
  impl_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsReleaseEndpoint::~TlsReleaseEndpoint() {
  // The pending accept would keep run() going, and join() would then wait forever.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsReleaseEndpoint::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TlsReleaseEndpoint::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port()) + path;
}

int TlsReleaseEndpoint::requests() const { return impl_->requests; }

}  // namespace omvi::testing
