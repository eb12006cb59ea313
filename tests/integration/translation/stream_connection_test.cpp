// The stream connection against the local fake translation service, over
// real loopback sockets. Second-scale timers run on a test clock that the
// tests advance only once the connection sleeps on it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

#include <algorithm>
#include <numeric>
#include <optional>
#include <thread>

#include "tests/services/common/test_tls.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clock.h"
#include "translation/audio_frame.h"
#include "translation/replay_frames.h"
#include "translation/service_json.h"
#include "translation/stream_connection.h"
#include "translation/stream_message.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranslationService;
using testing::TestClock;
namespace step = testing::ws_step;

OutgoingMessage frame(std::uint64_t sequence) {
  EncodedFrame bytes;
  encode_audio_frame_into(sequence, std::vector<std::int16_t>(kFrameSamples, static_cast<std::int16_t>(sequence)), bytes);
  return OutgoingMessage::audio(bytes);
}

// A wss endpoint for the TLS path: TLS handshake with a test certificate,
// then the upgrade with the stream's subprotocol and one "ready".
class TlsStreamEndpoint {
 public:
  explicit TlsStreamEndpoint(const testing::TestCertificate& cert) {
    tls_.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
    tls_.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsStreamEndpoint() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int upgrades() const { return upgrades_; }

 private:
  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace websocket = boost::beast::websocket;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws(std::move(socket), tls_);
    auto [tls_error] = co_await ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, tuple);
    if (tls_error) co_return;
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::sec_websocket_protocol, "ulmar-translation");
    }));
    auto [upgrade_error] = co_await ws.async_accept(tuple);
    if (upgrade_error) co_return;
    ++upgrades_;
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(std::string(R"({"type":"ready"})")), tuple);
    boost::beast::flat_buffer buffer;
    while (true) {
      auto [read_error, n] = co_await ws.async_read(buffer, tuple);
      if (read_error) co_return;
      buffer.clear();
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<int> upgrades_{0};
  std::thread thread_;
};

class StreamConnectionTest : public ::testing::Test {
 protected:
  StreamConnectionTest() {
    auto [tx, rx] = core::make_unbounded_channel<ConnectionMessage>();
    session_tx_ = std::move(tx);
    session_rx_ = std::move(rx);
    runner_ = std::thread([this] { io_.run(); });
  }

  ~StreamConnectionTest() override {
    // Every connection must end by itself once the session is gone and the
    // clock has moved past every wait. A connection whose writer is stuck
    // starts its drain limit only once it has noticed the session gone, on
    // its own thread: the clock moves on until every task has ended.
    session_rx_.reset();
    session_tx_.reset();
    work_.reset();
    EXPECT_TRUE(omvi::testing::eventually([&] {
      clock_.advance(24h);
      return io_.stopped();
    })) << "connection tasks still running";
    io_.stop();
    runner_.join();
  }

  void connect(const std::string& url, const std::string& credential, core::Clock::time_point deadline,
               std::uint64_t generation = 1) {
    StreamConnectionContext context;
    context.executor = io_.get_executor();
    context.clock = clock_in_use_;
    context.settings = settings_;
    context.tls = tls_;
    context.log = core::Logger(log_, "translation");
    context.lookup = lookup_;
    start_stream_connection(context, url, credential, deadline, generation, session_tx_);
  }

  void use_test_clock() { clock_in_use_ = &clock_; }
  core::Clock::time_point at(std::chrono::milliseconds since_start) { return clock_.start() + since_start; }

  // Every caller expects a message, so the limit only ends a failing test: it
  // is generous, since a sanitized build on a loaded machine can stall for
  // many seconds (ThreadSanitizer symbolizes the first report of each kind).
  ConnectionMessage next(std::chrono::milliseconds timeout = 60s) {
    auto m = session_rx_.recv_for(timeout);
    if (!m) throw std::runtime_error("no connection message in time; the connection's log:\n" + log_.text());
    return std::move(m).value();
  }

  // The next message other than a probe verdict.
  ConnectionMessage next_non_probe() {
    while (true) {
      auto m = next();
      if (!std::holds_alternative<connection::Probe>(m)) return m;
    }
  }

  template <typename T>
  T expect_next() {
    auto m = next_non_probe();
    if (!std::holds_alternative<T>(m)) throw std::runtime_error("unexpected connection message " + std::to_string(m.index()));
    return std::get<T>(std::move(m));
  }

  ProbeVerdict next_verdict() {
    while (true) {
      auto m = next();
      if (auto* p = std::get_if<connection::Probe>(&m)) return p->verdict;
      if (std::holds_alternative<connection::Closed>(m)) throw std::runtime_error("closed before a verdict");
    }
  }

  connection::Closed until_closed(std::vector<ConnectionMessage>* seen = nullptr) {
    while (true) {
      auto m = next();
      if (auto* c = std::get_if<connection::Closed>(&m)) return *c;
      if (seen) seen->push_back(std::move(m));
    }
  }

  testing::CapturingLogSink log_;
  FakeTranslationService service_;
  TestClock clock_;
  core::Clock* clock_in_use_ = &core::steady_clock();
  StreamConnectionSettings settings_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HostLookup lookup_;  // empty: the system's resolver
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  core::Sender<ConnectionMessage> session_tx_;
  core::Receiver<ConnectionMessage> session_rx_;
};

TEST_F(StreamConnectionTest, OffersTheCredentialAndWritesFramesAndTextsInOrder) {
  // On the test clock: only the messages can end this connection, never the
  // inactivity limit of a slow run.
  use_test_clock();
  auto session = service_.add_session();
  connect(service_.stream_url(session.id), session.client_secret, at(10s), 7);
  auto connected = expect_next<connection::Connected>();
  EXPECT_EQ(connected.generation, 7u);
  auto ready = expect_next<connection::Json>();
  EXPECT_EQ(ready.value, nlohmann::json::parse(R"({"type":"ready"})"));
  EXPECT_EQ(ready.generation, 7u);

  for (std::uint64_t s = 0; s < 10; ++s) ASSERT_TRUE(connected.sender.send(frame(s)));
  ASSERT_TRUE(connected.sender.send(OutgoingMessage::text(control_text(ControlWord::finish))));

  auto ended = expect_next<connection::Json>();
  EXPECT_EQ(ended.value["type"], "ended");
  EXPECT_EQ(ended.value["usage"]["input_audio_ms"], 200);
  auto closed = expect_next<connection::Closed>();
  EXPECT_EQ(closed.close_code, 1000);
  EXPECT_EQ(closed.last_sent_sequence, 9u);
  EXPECT_EQ(closed.generation, 7u);

  auto frames = service_.frames();
  ASSERT_EQ(frames.size(), 10u);
  for (std::uint64_t s = 0; s < 10; ++s) {
    EXPECT_EQ(frames[s].sequence, s);
    EXPECT_EQ(frames[s].sample_offset, s * 480);
    EXPECT_EQ(frames[s].samples, std::vector<std::int16_t>(480, static_cast<std::int16_t>(s)));
  }
  EXPECT_EQ(service_.texts(), std::vector<std::string>{R"({"type":"finish"})"});
  auto upgrade = service_.upgrades().at(0);
  EXPECT_EQ(upgrade.header("sec-websocket-protocol"), "ulmar-translation, " + session.client_secret);
  auto names = upgrade.header_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-protocol",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(upgrade.target, "/v1/translation/stream/" + session.id);
}

TEST_F(StreamConnectionTest, RelaysServiceMessagesInOrderAndDropsTextTheStrictReaderRefuses) {
  const std::string too_deep(kServiceJsonMaxDepth + 1, '[');
  service_.script_next_connection({step::Accept{"ulmar-translation"}, step::SendText{"not json"},
                                   step::SendText{too_deep + std::string(too_deep.size(), ']')},
                                   step::SendText{R"({"type":"ready","type":"ended"})"},
                                   step::SendText{R"({"type":"ready"} x)"},
                                   step::SendText{"[1]"}, step::SendBinary{FakeTranslationService::speech_frame(7, 5)},
                                   step::SendBinary{"abc"}, step::SendText{R"({"type":"ready"})"},
                                   step::Close{4000}});
  connect(service_.stream_url("s"), "secret", core::steady_clock().now() + 5s);
  expect_next<connection::Connected>();
  EXPECT_EQ(expect_next<connection::Json>().value, nlohmann::json::parse("[1]"));
  auto speech = expect_next<connection::Binary>();
  ASSERT_TRUE(decode_audio_frame(speech.bytes));
  EXPECT_EQ(decode_audio_frame(speech.bytes)->sequence, 7u);
  EXPECT_EQ(expect_next<connection::Binary>().bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(expect_next<connection::Json>().value["type"], "ready");
  auto closed = expect_next<connection::Closed>();
  EXPECT_EQ(closed.close_code, 4000);
  EXPECT_FALSE(closed.last_sent_sequence);
}

TEST_F(StreamConnectionTest, StopsReadingWhileTheSessionHoldsMoreThanTheBudgetAndNeverTimesOutMeanwhile) {
  // 64 messages of 64 KiB against a budget of 256 KiB: the reader stops after
  // the fifth (the one that passes the budget) until the session consumes.
  constexpr std::size_t kMessage = 64u << 10;
  constexpr std::size_t kMessages = 64;
  settings_.max_unconsumed_incoming_bytes = 256u << 10;
  std::vector<testing::WsStep> script{step::Accept{"ulmar-translation"}};
  for (std::size_t i = 0; i < kMessages; ++i) script.push_back(step::SendBinary{std::string(kMessage, char(i))});
  script.push_back(step::Close{1000});
  service_.script_next_connection(std::move(script));
  use_test_clock();
  connect(service_.stream_url("s"), "secret", at(10s));
  expect_next<connection::Connected>();

  ASSERT_TRUE(testing::eventually([&] { return log_.contains("stream: reading paused"); })) << log_.text();
  std::vector<connection::Binary> held;
  while (auto m = session_rx_.try_recv()) {
    if (auto* b = std::get_if<connection::Binary>(&*m)) held.push_back(std::move(*b));
  }
  ASSERT_EQ(held.size(), 5u);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].bytes, std::vector<std::uint8_t>(kMessage, i));

  // The silence while paused is the session's doing: the inactivity limit
  // moves on instead of closing.
  ASSERT_TRUE(clock_.wait_for_sleeper(at(5s)));
  clock_.advance_to(at(5s));
  ASSERT_TRUE(clock_.wait_for_sleeper(at(10s)));
  while (auto m = session_rx_.try_recv()) {
    EXPECT_TRUE(std::holds_alternative<connection::Probe>(*m)) << "message " << m->index() << " while paused";
  }

  // Consuming lets the rest in, in order; a message consumed at once keeps
  // the reader going.
  held.clear();
  std::size_t next_index = 5;
  while (true) {
    auto m = next_non_probe();
    if (std::holds_alternative<connection::Closed>(m)) break;
    ASSERT_TRUE(std::holds_alternative<connection::Binary>(m)) << m.index();
    EXPECT_EQ(std::get<connection::Binary>(m).bytes, std::vector<std::uint8_t>(kMessage, next_index));
    ++next_index;
  }
  EXPECT_EQ(next_index, kMessages);
  EXPECT_TRUE(log_.contains("stream: reading resumed"));
}

TEST_F(StreamConnectionTest, CloseCodesAndLostConnections) {
  struct Case {
    const char* name;
    testing::WsStep end;
    std::optional<std::uint16_t> code;
  } cases[] = {
      {"4401", step::Close{4401}, 4401},        {"4008", step::Close{4008}, 4008},
      {"3999", step::Close{3999}, 3999},        {"1001", step::Close{1001}, 1001},
      {"no code", step::Close{std::nullopt}, std::nullopt}, {"dropped", step::DropTcp{}, std::nullopt},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script_next_connection({step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"}, c.end});
    connect(service_.stream_url("s"), "secret", core::steady_clock().now() + 5s, ++generation);
    EXPECT_EQ(expect_next<connection::Connected>().generation, generation);
    expect_next<connection::Json>();
    auto closed = expect_next<connection::Closed>();
    EXPECT_EQ(closed.close_code, c.code);
    EXPECT_EQ(closed.generation, generation);
  }
}

TEST_F(StreamConnectionTest, BacksOffUntilTheDeadline) {
  // A closed port, and a service that refuses every upgrade.
  boost::asio::io_context scratch;
  boost::asio::ip::tcp::acceptor probe(scratch, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string closed_port_url = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/stream";
  probe.close();
  for (int i = 0; i < 3; ++i) service_.script_next_connection({step::Reject{503, {}}});
  use_test_clock();

  std::uint64_t generation = 0;
  for (const auto& url : {closed_port_url, service_.stream_url("s")}) {
    SCOPED_TRACE(url);
    clock_.advance_to(at(0ms) + std::chrono::hours(generation));
    auto t0 = clock_.now();
    connect(url, "secret", t0 + 1s, ++generation);
    // Attempts at 0, 0.3 and 0.9 s; after the third, 0.9 + 1.2 passes the deadline.
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 300ms));
    EXPECT_FALSE(session_rx_.try_recv());
    clock_.advance_to(t0 + 300ms);
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 900ms));
    EXPECT_FALSE(session_rx_.try_recv());
    clock_.advance_to(t0 + 900ms);
    EXPECT_EQ(expect_next<connection::ConnectFailed>().generation, generation);
  }
  EXPECT_EQ(service_.upgrades().size(), 3u);
}

// A name look-up that answers only when the test says so, from the test's
// thread, as a getaddrinfo waiting on a DNS server that does not answer would
// (nothing can stop it; it ends when it ends). A stand-in for the system's
// resolver: that takes its servers from /etc/resolv.conf, which only root can
// point at a silent server (in namespaces of its own, as the HTTP client's
// test does, from a process without threads), and this test runs everywhere.
class HeldLookup {
 public:
  HostLookup step() const {
    return [state = state_](const std::string& host, std::function<void(HostLookupResult)> done) {
      std::lock_guard lock(state->mutex);
      state->hosts.push_back(host);
      state->held.push_back(std::move(done));
    };
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(state_->mutex);
    return state_->hosts;
  }
  // Ends every look-up under way with `result`.
  void answer(const HostLookupResult& result) {
    std::vector<std::function<void(HostLookupResult)>> held;
    {
      std::lock_guard lock(state_->mutex);
      held.swap(state_->held);
    }
    for (auto& done : held) done(result);
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> hosts;
    std::vector<std::function<void(HostLookupResult)>> held;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(StreamConnectionTest, ANameLookupThatDoesNotAnswerHoldsNoAttemptPastItsTimeOut) {
  settings_.attempt_timeout = 1s;
  use_test_clock();
  // A name that only the look-up can answer: over TLS, since a plain
  // connection may go to this machine alone.
  const auto cert = testing::make_self_signed_certificate("stream.test");
  TlsStreamEndpoint endpoint(cert);
  tls_ = make_tls_client_context();
  tls_->add_certificate_authority(boost::asio::buffer(cert.cert_pem));
  const std::string url = "wss://stream.test:" + std::to_string(endpoint.port()) + "/v1/translation/stream/s";
  const HostLookupResult found{{}, {boost::asio::ip::make_address("127.0.0.1")}};
  const HostLookupResult not_found{boost::asio::error::host_not_found, {}};
  struct Case {
    const char* name;
    std::optional<HostLookupResult> answer;  // during the second attempt
    bool connects;
    std::size_t lookups;
  } cases[] = {
      // An answer ends the look-up: the next attempt starts another.
      {"finds nothing", not_found, false, 2},
      // Each attempt gives up on it at its time-out, and the last on the
      // deadline; its answer after the end goes nowhere.
      {"never answers", std::nullopt, false, 1},
      // The second attempt waits for the first attempt's look-up, which
      // answers meanwhile (last: the connection stays up).
      {"answers late", found, true, 1},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLookup lookup;
    lookup_ = lookup.step();
    const int upgrades = endpoint.upgrades();
    const auto t0 = clock_.now();
    connect(url, "secret", t0 + 2s, ++generation);
    // The first attempt: its look-up, waited for until its time-out.
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 1s));
    EXPECT_EQ(lookup.hosts(), std::vector<std::string>{"stream.test"});
    clock_.advance_to(t0 + 1s);
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 1300ms));  // back-off
    clock_.advance_to(t0 + 1300ms);
    // The second attempt waits for the same look-up.
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 2300ms));
    EXPECT_EQ(lookup.hosts().size(), 1u);
    EXPECT_FALSE(session_rx_.try_recv());
    if (c.answer) lookup.answer(*c.answer);
    if (c.connects) {
      EXPECT_EQ(expect_next<connection::Connected>().generation, generation);
      EXPECT_EQ(expect_next<connection::Json>().value["type"], "ready");
    } else {
      if (c.answer) {
        // The failed attempt backs off 600 ms; the third starts its own look-up.
        ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 1900ms));
        clock_.advance_to(t0 + 1900ms);
        ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 2900ms));
        clock_.advance_to(t0 + 2900ms);
      } else {
        clock_.advance_to(t0 + 2300ms);
      }
      EXPECT_EQ(expect_next<connection::ConnectFailed>().generation, generation);
      lookup.answer(found);
    }
    EXPECT_EQ(lookup.hosts().size(), c.lookups);
    EXPECT_EQ(endpoint.upgrades(), upgrades + (c.connects ? 1 : 0));
    clock_.advance(1h);
  }
}

TEST_F(StreamConnectionTest, LocalhostIsThisMachineWhateverTheNameServiceSays) {
  // A plain connection carries the credential to "localhost" because the name
  // stays on this machine: it is never handed to the name service, which
  // could answer anything.
  HeldLookup lookup;
  lookup_ = lookup.step();
  auto session = service_.add_session();
  std::string url = service_.stream_url(session.id);
  url.replace(url.find("127.0.0.1"), 9, "LocalHost");
  connect(url, session.client_secret, core::steady_clock().now() + 30s);
  expect_next<connection::Connected>();
  EXPECT_EQ(expect_next<connection::Json>().value["type"], "ready");
  EXPECT_TRUE(lookup.hosts().empty());
  EXPECT_EQ(service_.upgrades().size(), 1u);
}

TEST_F(StreamConnectionTest, UnusableCredentialOrInsecureUrlNeverConnects) {
  use_test_clock();
  auto session = service_.add_session();
  std::uint64_t generation = 0;
  for (const auto& [url, credential] : std::vector<std::pair<std::string, std::string>>{
           {service_.stream_url(session.id), "cs_1\nInjected: 1"},
           {service_.stream_url(session.id), std::string("cs_1\r")},
           {"ws://192.0.2.1:9/stream", session.client_secret},  // plain ws to a remote address
           {"http://127.0.0.1:9/stream", session.client_secret}}) {
    SCOPED_TRACE(url);
    auto t0 = clock_.now();
    connect(url, credential, t0 + 1s, ++generation);
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 300ms));
    clock_.advance_to(t0 + 300ms);
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 900ms));
    clock_.advance_to(t0 + 900ms);
    EXPECT_EQ(expect_next<connection::ConnectFailed>().generation, generation);
    clock_.advance(1h);
  }
  EXPECT_EQ(service_.server().tcp_connections(), 0u);
}

TEST_F(StreamConnectionTest, WssVerifiesTheServiceCertificate) {
  auto cert = testing::make_self_signed_certificate("localhost");
  TlsStreamEndpoint endpoint(cert);
  std::string port = std::to_string(endpoint.port());

  tls_ = make_tls_client_context();
  tls_->add_certificate_authority(boost::asio::buffer(cert.cert_pem));
  connect("wss://localhost:" + port + "/v1/translation/stream/s", "secret", core::steady_clock().now() + 5s, 1);
  expect_next<connection::Connected>();
  EXPECT_EQ(expect_next<connection::Json>().value["type"], "ready");
  EXPECT_EQ(endpoint.upgrades(), 1);

  // An untrusted certificate, and a trusted one for another name.
  use_test_clock();
  struct Case {
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string host;
  } cases[] = {{make_tls_client_context(), "localhost"}, {tls_, "127.0.0.1"}};
  std::uint64_t generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    tls_ = c.tls;
    auto t0 = clock_.now();
    connect("wss://" + c.host + ":" + port + "/v1/translation/stream/s", "secret", t0 + 100ms, ++generation);
    EXPECT_EQ(expect_next<connection::ConnectFailed>().generation, generation);
  }
  EXPECT_EQ(endpoint.upgrades(), 1);
}

TEST_F(StreamConnectionTest, SlowHandshakeCountsAsAFailedAttempt) {
  settings_.attempt_timeout = 1s;  // the second attempt gets all of it, even on a busy machine
  use_test_clock();
  auto session = service_.add_session();
  service_.script_next_connection({step::Delay{3s}, step::Accept{"ulmar-translation"}, step::Hold{}});
  connect(service_.stream_url(session.id), session.client_secret, at(10s));
  ASSERT_TRUE(clock_.wait_for_sleeper(at(300ms)));
  clock_.advance_to(at(300ms));
  expect_next<connection::Connected>();
  EXPECT_EQ(service_.upgrades().size(), 2u);
}

TEST_F(StreamConnectionTest, ProbeAnsweredInTimeIsOnTime) {
  use_test_clock();
  auto session = service_.add_session();
  connect(service_.stream_url(session.id), session.client_secret, at(10s));
  expect_next<connection::Connected>();
  EXPECT_EQ(next_verdict(), ProbeVerdict::on_time);
  ASSERT_TRUE(service_.server().wait_ws_events([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == testing::WsEventKind::ping; });
  }));
  for (const auto& e : service_.server().ws_events()) {
    if (e.kind == testing::WsEventKind::ping) {
      EXPECT_EQ(e.data, std::string("\x01\0\0\0\0\0\0\0", 8));
    }
  }
}

TEST_F(StreamConnectionTest, ProbesOfASilentPeerAreUnansweredThenUnsentBehindABackedUpQueue) {
  use_test_clock();
  service_.script_next_connection({step::Accept{"ulmar-translation", /*read=*/false}, step::Hold{}});
  connect(service_.stream_url("s"), "secret", at(10s));
  auto connected = expect_next<connection::Connected>();
  // Probe 1 was sent at 0 (its timer only starts after the writer took it).
  ASSERT_TRUE(clock_.wait_for_sleeper(at(300ms)));
  // Now back the writer up: the peer reads nothing, so this never finishes.
  connected.sender.send(OutgoingMessage::binary(std::vector<std::uint8_t>(32u << 20, 1)));
  clock_.advance_to(at(300ms));
  EXPECT_EQ(next_verdict(), ProbeVerdict::unanswered);
  ASSERT_TRUE(clock_.wait_for_sleeper(at(2s)));
  clock_.advance_to(at(2s));
  ASSERT_TRUE(clock_.wait_for_sleeper(at(2300ms)));
  clock_.advance_to(at(2300ms));
  EXPECT_EQ(next_verdict(), ProbeVerdict::unsent);
}

TEST_F(StreamConnectionTest, SilenceForFiveSecondsClosesWithoutACode) {
  use_test_clock();
  service_.script_next_connection({step::Accept{"ulmar-translation", /*read=*/false}, step::Hold{}});
  connect(service_.stream_url("s"), "secret", at(10s));
  expect_next<connection::Connected>();
  ASSERT_TRUE(clock_.wait_for_sleeper(at(5s)));
  clock_.advance_to(at(5s));
  auto closed = until_closed();
  EXPECT_FALSE(closed.close_code);
}

TEST_F(StreamConnectionTest, PongsKeepAHealthyConnectionAlive) {
  use_test_clock();
  auto session = service_.add_session();
  connect(service_.stream_url(session.id), session.client_secret, at(10s));
  expect_next<connection::Connected>();
  EXPECT_EQ(next_verdict(), ProbeVerdict::on_time);
  for (auto t : {2s, 4s, 6s, 8s, 10s}) {
    ASSERT_TRUE(clock_.wait_for_sleeper(clock_.start() + t));
    clock_.advance_to(clock_.start() + t);
    EXPECT_EQ(next_verdict(), ProbeVerdict::on_time);
  }
  while (auto m = session_rx_.try_recv()) EXPECT_FALSE(std::holds_alternative<connection::Closed>(*m));
}

TEST_F(StreamConnectionTest, DropAfterTheNthMessageReportsWhatMayNotHaveArrived) {
  // The peer reads exactly `read` messages, stops reading (what follows stays
  // in the sockets), then drops the TCP connection; `queued` frames were
  // handed to the connection. It receives exactly the first `read` frames,
  // and the replay from the last frame an answered probe confirmed (what the
  // stream session sends again) holds every frame it did not receive. On the
  // test clock, so that only the drop ends each connection.
  use_test_clock();
  struct Case {
    std::size_t read;
    std::uint64_t queued;
  };
  const Case cases[] = {{0, 8}, {1, 8}, {3, 8}, {6, 8}, {25, 60}};
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << c.read << " of " << c.queued);
    service_.script_next_connection({step::Accept{"ulmar-translation", /*read=*/false}, step::ReadMessages{c.read},
                                     step::DropTcp{}});
    connect(service_.stream_url("s"), "secret", at(10s), ++generation);
    auto connected = expect_next<connection::Connected>();
    ReplayRing ring(c.queued);
    for (std::uint64_t s = 0; s < c.queued; ++s) {
      auto f = frame(s);
      ring.push({s, f.frame});
      connected.sender.send(std::move(f));
    }
    auto closed = until_closed();
    EXPECT_FALSE(closed.close_code);

    std::vector<std::uint64_t> received;
    for (const auto& f : service_.frames(generation)) received.push_back(f.sequence);  // one connection per generation
    std::vector<std::uint64_t> first_read(c.read);
    std::iota(first_read.begin(), first_read.end(), 0);
    EXPECT_EQ(received, first_read);
    const std::uint64_t taken = closed.last_sent_sequence ? *closed.last_sent_sequence + 1 : 0;
    EXPECT_GE(taken, c.read) << "the service read frames the writer never took";

    // A confirmed frame is one the service read.
    const std::uint64_t resend_from = closed.confirmed_sequence ? *closed.confirmed_sequence + 1 : 0;
    EXPECT_LE(resend_from, c.read) << "a frame the service never read counts as confirmed";
    auto unsent = replay_frames_from(ring, 0, c.queued, closed.confirmed_sequence);
    EXPECT_EQ(unsent.lost, 0u);
    ASSERT_EQ(unsent.frames.size(), c.queued - resend_from);
    for (std::size_t i = 0; i < unsent.frames.size(); ++i) {
      EXPECT_EQ(unsent.frames[i].front(), static_cast<std::int16_t>(resend_from + i)) << "resent in order";
    }
  }
}

// The session goes right after queuing its last word (as it does when its
// input ends: frames, then "cancel"). The peer reads nothing at first and a
// large message is stuck in the writer, so all of it is still queued when the
// session is gone. A peer that reads while the connection drains gets every
// message, the cancel last, before the socket closes; for a peer that does
// not, the socket closes at the drain limit on the test clock, before the
// stuck message is through.
TEST_F(StreamConnectionTest, SessionGoneSendsWhatItQueuedThenClosesAtTheDrainLimitAtTheLatest) {
  use_test_clock();
  settings_.drain_limit = 3s;
  const std::string cancel = control_text(ControlWord::cancel);
  // Far more than the sockets hold while the peer has read nothing, and
  // within what the test server reads as one message.
  const std::string stuck(8u << 20, 's');
  struct Case {
    const char* name;
    bool reads_while_draining;
  } cases[] = {{"peer reads", true}, {"peer reads only after the limit", false}};
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/drain-" + std::to_string(++generation);
    // The peer reads once the test tells it to.
    auto [read_tx, read_rx] = core::make_unbounded_channel<bool>();
    auto reads = std::make_shared<core::Receiver<bool>>(std::move(read_rx));
    auto index = std::make_shared<std::atomic<std::size_t>>(0);
    service_.server().websocket(path, [reads, index](std::shared_ptr<testing::WsSession> ws) -> boost::asio::awaitable<void> {
      index->store(ws->index());
      if (!co_await ws->accept("ulmar-translation", /*read=*/false)) co_return;
      if (auto read = co_await reads->recv(); read && *read) ws->resume_reading();
      co_await ws->wait_ended(std::chrono::hours(1));
    });
    auto [session_tx, session_rx] = core::make_unbounded_channel<ConnectionMessage>();
    StreamConnectionContext context;
    context.executor = io_.get_executor();
    context.clock = &clock_;
    context.settings = settings_;
    context.log = core::Logger(log_, "translation");
    const auto t0 = clock_.now();
    start_stream_connection(context, service_.server().ws_url(path), "secret", t0 + 10s, generation, session_tx);
    session_tx.reset();
    auto m = session_rx.recv_for(60s);
    ASSERT_TRUE(m && std::holds_alternative<connection::Connected>(*m)) << log_.text();
    auto sender = std::get<connection::Connected>(std::move(*m)).sender;
    ASSERT_TRUE(sender.send(OutgoingMessage::binary({stuck.begin(), stuck.end()})));
    for (std::uint64_t s = 0; s < 10; ++s) ASSERT_TRUE(sender.send(frame(s)));
    ASSERT_TRUE(sender.send(OutgoingMessage::text(cancel)));
    sender.reset();
    session_rx.reset();  // the session is gone

    // Draining: its limit waits on the test clock.
    ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 3s)) << log_.text();
    if (!c.reads_while_draining) {
      // Not a moment early; then the socket closes, and only then does the
      // peer read what reached it.
      clock_.advance_to(t0 + 3s - 1ms);
      ASSERT_TRUE(clock_.wait_for_sleeper(t0 + 3s, 0ms));
      clock_.advance_to(t0 + 3s);
      ASSERT_TRUE(omvi::testing::eventually([&] { return log_.contains("had not gone out within 3000 ms"); }))
          << log_.text();
    }
    ASSERT_TRUE(read_tx.try_send(true));
    const std::size_t peer = index->load();
    ASSERT_TRUE(service_.server().wait_ws_events(
        [&](const std::vector<testing::WsEvent>& events) {
          return std::any_of(events.begin(), events.end(), [&](const testing::WsEvent& e) {
            return e.kind == testing::WsEventKind::ended && e.connection == peer;
          });
        },
        60s))
        << log_.text();

    std::vector<std::string> received;
    for (const auto& e : service_.server().ws_events()) {
      if (e.connection != peer || (e.kind != testing::WsEventKind::text && e.kind != testing::WsEventKind::binary)) {
        continue;
      }
      if (e.data == stuck) {
        received.push_back("stuck");
      } else if (auto f = decode_audio_frame({reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size()})) {
        received.push_back("frame " + std::to_string(f->sequence));
      } else {
        received.push_back(e.data);
      }
    }
    std::vector<std::string> expected;
    if (c.reads_while_draining) {
      expected.push_back("stuck");
      for (int s = 0; s < 10; ++s) expected.push_back("frame " + std::to_string(s));
      expected.push_back(cancel);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(log_.contains("had not gone out"), !c.reads_while_draining);
    clock_.advance(1h);  // past every timer this connection had
  }
}

TEST_F(StreamConnectionTest, SessionGoneClosesTheSocket) {
  auto session = service_.add_session();
  connect(service_.stream_url(session.id), session.client_secret, core::steady_clock().now() + 5s);
  expect_next<connection::Connected>();
  session_rx_.reset();  // noticed at once; nothing is queued, so the socket closes then
  ASSERT_TRUE(service_.server().wait_ws_events(
      [](const auto& events) { return !events.empty() && events.back().kind == testing::WsEventKind::ended; }));
}

TEST_F(StreamConnectionTest, WriterFallingBehindEndsTheConnection) {
  // The peer reads nothing, so on the real clock the inactivity limit would
  // close the connection 5 s after it was made, and a slow run could then
  // see its sends refused as closed, not as fallen behind: the test clock
  // leaves the full queue the only way to end it.
  use_test_clock();
  settings_.outgoing_capacity = 8;
  service_.script_next_connection({step::Accept{"ulmar-translation", /*read=*/false}, step::Hold{}});
  connect(service_.stream_url("s"), "secret", at(10s));
  auto connected = expect_next<connection::Connected>();
  connected.sender.send(OutgoingMessage::binary(std::vector<std::uint8_t>(32u << 20, 1)));
  bool queued = true;
  for (std::uint64_t s = 0; s < 20 && queued; ++s) queued = connected.sender.send(frame(s));
  EXPECT_FALSE(queued);
  EXPECT_TRUE(connected.sender.fell_behind());
  auto closed = expect_next<connection::Closed>();
  EXPECT_FALSE(closed.close_code);
  EXPECT_FALSE(closed.last_sent_sequence) << "no frame got past the stuck message";
  EXPECT_FALSE(connected.sender.send(frame(99)));
}

TEST_F(StreamConnectionTest, OversizedIncomingMessageEndsTheConnection) {
  settings_.max_incoming_message_bytes = 1024;
  service_.script_next_connection({step::Accept{"ulmar-translation"}, step::SendText{"\"" + std::string(2000, 'x') + "\""},
                                   step::Hold{}});
  connect(service_.stream_url("s"), "secret", core::steady_clock().now() + 5s);
  expect_next<connection::Connected>();
  auto closed = expect_next<connection::Closed>();
  EXPECT_FALSE(closed.close_code);
}

}  // namespace
}  // namespace omvi::translation
