// A bare WebSocket client of the fake translation service's stream: it opens
// a new service session's stream with its client secret and writes binary
// messages as they are, with none of the client's own machinery. The floor
// that benchmarks set the client's frame path against. Blocking; one thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "tests/services/translation/fake_translation_service.h"

namespace omvi::testing {

class RawStreamClient {
 public:
  explicit RawStreamClient(FakeTranslationService& service) : ws_(io_) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    const auto session = service.add_session();
    session_id_ = session.id;
    const auto port = std::to_string(service.server().port());
    tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    const std::string protocols = std::string("ulmar-translation, ") + session.client_secret;
    ws_.set_option(websocket::stream_base::decorator(
        [protocols](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, protocols); }));
    ws_.handshake("127.0.0.1:" + port, "/v1/translation/stream/" + session.id);
    ws_.binary(true);
  }
  ~RawStreamClient() {
    boost::beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }
  RawStreamClient(const RawStreamClient&) = delete;
  RawStreamClient& operator=(const RawStreamClient&) = delete;

  const std::string& session_id() const { return session_id_; }
  void write(boost::asio::const_buffer message) { ws_.write(message); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::string session_id_;
};

}  // namespace omvi::testing
