#include "translation/stream_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/named_thread.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "core/wakeup.h"
#include "net/url.h"
#include "translation/audio_frame.h"
#include "translation/clock_timer.h"
#include "translation/service_json.h"

namespace omvi::translation {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::shared_ptr<ssl::context> make_tls_client_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The relayed, not yet consumed bytes of one connection, and the wake of its
// reader once they are back within the budget. Any thread.
class IncomingAccount {
 public:
  explicit IncomingAccount(std::size_t budget) : budget_(budget) {}

  void add(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }

  void give_back(std::size_t bytes) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      held_ -= std::min(bytes, held_);
      if (held_ <= budget_) wake = std::move(wake_);
      wake_ = nullptr;
    }
    if (wake) wake();
  }

  bool over_budget() const {
    std::lock_guard lock(mutex_);
    return held_ > budget_;
  }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // Calls `wake` once the held bytes are within the budget: now when they
  // already are, else from the give_back that brings them there.
  void when_within_budget(std::function<void()> wake) {
    {
      std::lock_guard lock(mutex_);
      if (held_ > budget_) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }

  // The connection has ended: later give-backs wake nothing.
  void forget_wake() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
  }

 private:
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::function<void()> wake_;
};

HostLookup system_host_lookup() {
  return [](const std::string& host, std::function<void(HostLookupResult)> done) {
    auto lookup = [host, done](std::stop_token) {
      asio::io_context scratch;  // the resolver's owner; the look-up itself is getaddrinfo on this thread
      tcp::resolver resolver(scratch);
      HostLookupResult result;
      const auto found = resolver.resolve(host, "", result.error);
      for (const auto& entry : found) result.addresses.push_back(entry.endpoint().address());
      done(std::move(result));
    };
    try {
      core::NamedThread("omvi-lookup", std::move(lookup)).detach();
    } catch (const std::system_error& e) {
      done(HostLookupResult{e.code(), {}});
    }
  };
}

namespace connection {

Charge::Charge(std::shared_ptr<IncomingAccount> account, std::size_t bytes)
    : account_(std::move(account)), bytes_(bytes) {
  if (account_) account_->add(bytes_);
}

Charge::Charge(Charge&& other) noexcept
    : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    give_back();
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Charge::~Charge() { give_back(); }

void Charge::give_back() noexcept {
  if (auto account = std::move(account_)) account->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace connection

namespace {

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  StreamConnection(const StreamConnectionContext& context, std::string url, std::string credential,
                   core::Clock::time_point deadline, std::uint64_t generation,
                   core::Sender<ConnectionMessage> session)
      : strand_(core::make_strand_on(context.executor)),
        clock_(*context.clock),
        tls_(context.tls),
        log_(context.log),
        settings_(context.settings),
        lookup_step_(context.lookup),
        url_(std::move(url)),
        credential_(std::move(credential)),
        deadline_(deadline),
        generation_(generation),
        session_(std::move(session)),
        ticker_timer_(strand_, clock_),
        inactivity_timer_(strand_, clock_),
        drain_timer_(strand_, clock_),
        incoming_(std::make_shared<IncomingAccount>(settings_.max_unconsumed_incoming_bytes)),
        room_timer_(strand_) {}

  void start() {
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, on_task_end("connection"));
  }

 private:
  using duration = std::chrono::nanoseconds;

  duration since_start() const { return std::max(duration::zero(), duration(clock_.now() - start_)); }

  // Connecting, with back-off, then the connected phase.
  awaitable<void> run() {
    auto backoff = std::chrono::duration_cast<core::Clock::duration>(settings_.initial_backoff);
    ClockTimer wait(strand_, clock_);
    while (true) {
      if (co_await attempt()) co_return;
      auto now = clock_.now();
      if (now + backoff < deadline_) {
        co_await wait.sleep_until(now + backoff);
        backoff = std::min(2 * backoff, std::chrono::duration_cast<core::Clock::duration>(settings_.max_backoff));
        continue;
      }
      log_.warn("stream: could not connect before the deadline");
      gave_up_ = true;
      (void)session_.try_send(connection::ConnectFailed{generation_});
      co_return;
    }
  }

  // One attempt; true when it connected (the connection has then run to its end).
  awaitable<bool> attempt() {
    auto url = net::parse_url(url_);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
      log_.warn("stream: the stream URL is not a ws or wss URL");
      co_return false;
    }
    if (!net::may_carry_secret(*url)) {
      log_.warn("stream: refusing to send the credential over plain ws to " + url->host + " (wss required)");
      co_return false;
    }
    if (!net::is_valid_header_value(credential_)) {
      log_.warn("stream: the credential is not a valid header value");
      co_return false;
    }
    auto endpoints = co_await resolve(*url);
    if (!endpoints) co_return false;
    if (url->secure()) {
      if (!tls_) tls_ = make_tls_client_context();
      auto ws = std::make_shared<TlsWs>(strand_, *tls_);
      auto& tcp_layer = beast::get_lowest_layer(*ws);
      tcp_layer.expires_after(settings_.attempt_timeout);
      auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, tuple_awaitable);
      if (ec) co_return failed("connect", ec);
      limit_kernel_queue(tcp_layer.socket());
      if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str())) {
        co_return failed("tls", beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      ws->next_layer().set_verify_callback(ssl::host_name_verification(url->host));
      auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (tec) co_return failed("tls", tec);
      if (!co_await upgrade(*ws, *url)) co_return false;
      co_await run_connected(std::move(ws));
    } else {
      auto ws = std::make_shared<PlainWs>(strand_);
      auto& tcp_layer = beast::get_lowest_layer(*ws);
      tcp_layer.expires_after(settings_.attempt_timeout);
      auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, tuple_awaitable);
      if (ec) co_return failed("connect", ec);
      limit_kernel_queue(tcp_layer.socket());
      if (!co_await upgrade(*ws, *url)) co_return false;
      co_await run_connected(std::move(ws));
    }
    co_return true;
  }

  // A failure leaves the kernel's own limits: the connection still works,
  // only a drop may strand more of the audio.
  void limit_kernel_queue(tcp::socket& socket) {
    if (auto limited = limit_send_queue(socket.native_handle(), settings_.send_queue); !limited) {
      log_.warn("stream: cannot limit the socket's send queue: " + limited.error());
    }
  }

  // The completion of every task of the connection: a task that fails with
  // an exception is logged, and the connection still ends with its one final
  // report (ConnectFailed or Closed).
  std::function<void(std::exception_ptr)> on_task_end(const char* task) {
    return [self = shared_from_this(), task](std::exception_ptr failure) {
      if (!failure) return;
      std::string what = "unknown error";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      self->log_.error(std::string("stream: ") + task + " failed: " + what);
      if (self->connected_) {
        self->begin_close(std::nullopt);
      } else if (!self->gave_up_) {
        self->gave_up_ = true;
        (void)self->session_.try_send(connection::ConnectFailed{self->generation_});
      }
    };
  }

  // A report to the session; a session that is gone ends the connection
  // once what it queued has gone out.
  void report(ConnectionMessage message) {
    if (!session_.try_send(std::move(message))) drain_then_close();
  }

  bool failed(const char* step, const beast::error_code& ec) {
    log_.info(std::string("stream: ") + step + " failed: " + ec.message());
    return false;
  }

  // The host's addresses, waited for at most the attempt's time-out. The
  // look-up runs on its own and answers through a one-shot; a look-up that
  // outlasts the wait stays the connection's, and the next attempt waits
  // for its answer instead of starting another.
  awaitable<std::optional<tcp::resolver::results_type>> resolve(const net::Url& url) {
    const std::string port = std::to_string(url.port);
    beast::error_code ec;
    auto address = asio::ip::make_address(url.host, ec);
    if (!ec) co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host, port);
    if (net::is_loopback_host(url.host)) {
      // "localhost" is this machine whatever the name service says (libcurl
      // answers it the same way): a plain connection may carry the
      // credential only because the name is trusted to stay here.
      const std::array endpoints{tcp::endpoint(asio::ip::address_v4::loopback(), url.port),
                                 tcp::endpoint(asio::ip::address_v6::loopback(), url.port)};
      co_return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), url.host, port);
    }
    if (!lookup_) {
      auto [tx, rx] = core::make_oneshot<HostLookupResult>();
      lookup_.emplace(std::move(rx));
      auto answer = std::make_shared<core::OneShotSender<HostLookupResult>>(std::move(tx));
      lookup(url.host, [answer](HostLookupResult result) { (void)answer->send(std::move(result)); });
    }
    using namespace core::awaitable_operators;
    auto got = co_await (lookup_->recv() || core::sleep_until(clock_, clock_.now() + settings_.attempt_timeout));
    if (got.index() == 1) {
      log_.info("stream: name resolution timed out");
      co_return std::nullopt;
    }
    lookup_.reset();
    auto answer = std::get<0>(std::move(got));
    if (!answer) {
      failed("name resolution", asio::error::host_not_found);
      co_return std::nullopt;
    }
    if (answer->error || answer->addresses.empty()) {
      failed("name resolution", answer->error ? answer->error : beast::error_code(asio::error::host_not_found));
      co_return std::nullopt;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : answer->addresses) endpoints.emplace_back(a, url.port);
    co_return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), url.host, port);
  }

  void lookup(const std::string& host, std::function<void(HostLookupResult)> done) {
    if (lookup_step_) return lookup_step_(host, std::move(done));
    system_host_lookup()(host, std::move(done));
  }

  template <typename Ws>
  awaitable<bool> upgrade(Ws& ws, const net::Url& url) {
    std::string protocols = std::string(kStreamSubprotocol) + ", " + credential_;
    ws.set_option(websocket::stream_base::decorator(
        [protocols](websocket::request_type& req) {
          // Only the standard upgrade headers and the subprotocol list: no
          // library User-Agent, no Authorization.
          req.erase(beast::http::field::user_agent);
          req.set(beast::http::field::sec_websocket_protocol, protocols);
        }));
    bool default_port = url.port == (url.secure() ? 443 : 80);
    std::string host = default_port ? (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host)
                                    : url.host_and_port();
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host, url.target, tuple_awaitable);
    if (ec) co_return failed("upgrade", ec);
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(settings_.max_incoming_message_bytes);
    co_return true;
  }

  template <typename Ws>
  awaitable<void> run_connected(std::shared_ptr<Ws> ws) {
    auto [tx, rx] = core::make_bounded_channel<OutgoingMessage>(settings_.outgoing_capacity);
    outgoing_rx_ = std::move(rx);
    auto overflow = std::make_shared<std::stop_source>();
    OutgoingSender outgoing(std::move(tx), overflow);
    start_ = clock_.now();
    last_activity_ = start_;
    probes_ = std::make_shared<ProbeState>(settings_.probes);
    connected_ = true;
    shutdown_socket_ = [ws] {
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(*ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    };
    asio::co_spawn(strand_, writer(ws), on_task_end("writer"));
    pings_ = outgoing;
    log_.info("stream: connected");
    report(connection::Connected{outgoing, generation_});
    outgoing.reset();

    // A session whose queue overflowed: the connection cannot keep up.
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    on_overflow_.emplace(overflow->get_token(), std::function<void()>([weak, strand = strand_] {
                           asio::post(strand, [weak] {
                             if (auto self = weak.lock()) {
                               self->log_.warn("stream: the outgoing queue is full, the connection fell behind");
                               self->begin_close(std::nullopt);
                             }
                           });
                         }));

    asio::co_spawn(strand_, ticker(), on_task_end("probe ticker"));
    asio::co_spawn(strand_, watchdog(), on_task_end("inactivity timer"));
    asio::co_spawn(strand_, watch_session(), on_task_end("session watch"));

    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      last_activity_ = clock_.now();
      if (kind == websocket::frame_type::pong) {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        if (auto verdict = probes_->on_pong(bytes, since_start())) {
          // The pong of the stamped probe: everything written before its
          // ping has been read.
          if (auto id = probe_id_of(bytes)) {
            std::lock_guard lock(last_sent_mutex_);
            if (ping_after_ && ping_after_->first == *id && ping_after_->second) {
              confirmed_sequence_ = ping_after_->second;
            }
          }
          if (probe_timer_) probe_timer_->cancel();
          report(connection::Probe{generation_, *verdict});
        }
      }
    });

    beast::flat_buffer buffer;
    while (!closing_) {
      if (incoming_->over_budget()) {
        co_await wait_for_room();
        continue;
      }
      auto [ec, n] = co_await ws->async_read(buffer, tuple_awaitable);
      if (closing_) break;
      if (ec) {
        std::optional<std::uint16_t> code;
        if (ec == websocket::error::closed && ws->reason().code != websocket::close_code::none) {
          code = static_cast<std::uint16_t>(ws->reason().code);
        }
        if (!code) log_.info("stream: connection ended: " + ec.message());
        begin_close(code);
        break;
      }
      last_activity_ = clock_.now();
      auto data = buffer.cdata();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      if (ws->got_text()) {
        auto value = read_service_json({reinterpret_cast<const char*>(bytes), data.size()});
        if (value) report(connection::Json{std::move(*value), generation_, {incoming_, data.size()}});
      } else {
        report(connection::Binary{{bytes, bytes + data.size()}, generation_, {incoming_, data.size()}});
      }
      buffer.consume(buffer.size());
    }
    ws->control_callback();
  }

  // Reading stops while the session holds more unconsumed bytes than the
  // budget; the silence is ours, so the inactivity limit does not run.
  awaitable<void> wait_for_room() {
    reading_paused_ = true;
    log_.info("stream: reading paused: " + std::to_string(incoming_->held()) +
              " bytes relayed and not yet consumed");
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    // A wake that comes late (after another pause began) only makes the
    // loop check again.
    while (!closing_ && incoming_->over_budget()) {
      room_timer_.expires_at(asio::steady_timer::time_point::max());
      incoming_->when_within_budget([weak, strand = strand_] {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->room_timer_.cancel();
        });
      });
      co_await room_timer_.async_wait(tuple_awaitable);
    }
    reading_paused_ = false;
    last_activity_ = clock_.now();
    if (!closing_) log_.info("stream: reading resumed");
  }

  // Takes each message from the queue without a wait of the channel's own
  // (which would allocate per message): it looks, and waits on a wake-up
  // that the queue rings when a message comes or it closes.
  template <typename Ws>
  awaitable<void> writer(std::shared_ptr<Ws> ws) {
    auto self = shared_from_this();
    writer_wake_ = std::make_shared<core::Wakeup>();
    outgoing_rx_.set_wakeup(writer_wake_);
    while (!closing_) {
      writer_wake_->reset();
      auto next = outgoing_rx_.try_recv();
      if (!next) {
        if (next.error() == core::ChannelError::closed) break;
        co_await writer_wake_->wait();
        continue;
      }
      const OutgoingMessage& message = *next;
      const auto bytes = message.data();
      if (message.kind == OutgoingMessage::Kind::ping) {
        if (auto id = probe_id_of(bytes); id && probes_->stamp_sent(*id, since_start())) {
          std::lock_guard lock(last_sent_mutex_);
          ping_after_ = {*id, last_sent_sequence_};
        }
        websocket::ping_data payload(reinterpret_cast<const char*>(bytes.data()),
                                     std::min<std::size_t>(bytes.size(), websocket::ping_data::static_capacity));
        auto [ec] = co_await ws->async_ping(payload, tuple_awaitable);
        if (ec) break;
        continue;
      }
      if (message.kind == OutgoingMessage::Kind::binary && is_audio_frame(bytes)) {
        std::lock_guard lock(last_sent_mutex_);
        if (last_sent_closed_) break;
        last_sent_sequence_ = frame_sequence(bytes);
      }
      ws->text(message.kind == OutgoingMessage::Kind::text);
      auto [ec, n] = co_await ws->async_write(asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
      if (ec) {
        log_.info("stream: write failed: " + ec.message());
        break;
      }
    }
    // Later sends fail. The connection keeps its ping sender, so the channel
    // ends only through a failed write, the close path, or the drain (which
    // closes it: the writer gets what is queued, then the end); a socket that
    // cannot be written is closed now rather than by the inactivity limit.
    outgoing_rx_.reset();
    begin_close(std::nullopt);
  }

  // The session is gone (its receiver dropped): noticed at once, not only
  // when a report fails.
  awaitable<void> watch_session() {
    auto self = shared_from_this();
    if (co_await session_.wait_closed(session_watch_.get_token())) drain_then_close();
  }

  // The session is gone, and the last it queued (a cancel, the frames before
  // it) is on its way: the writer sends everything queued, then closes; the
  // drain limit closes a socket whose peer does not take it. Nothing more is
  // read for the session, and no probe or inactivity limit runs meanwhile.
  void drain_then_close() {
    if (closing_ || draining_ || !connected_) return;
    draining_ = true;
    stop_probes_and_inactivity_limit();
    pings_.reset();
    outgoing_rx_.close();  // rings the writer's wake-up
    asio::co_spawn(strand_, drain_deadline(clock_.now() + settings_.drain_limit), on_task_end("drain limit"));
  }

  awaitable<void> drain_deadline(core::Clock::time_point due) {
    auto self = shared_from_this();
    if (co_await drain_timer_.sleep_until(due) && !closing_) {
      begin_close(std::nullopt);
      log_.info("stream: closed; what was queued had not gone out within " +
                std::to_string(settings_.drain_limit.count()) + " ms of the session's end");
    }
  }

  awaitable<void> ticker() {
    auto self = shared_from_this();
    auto next = start_;
    auto interval = std::chrono::duration_cast<core::Clock::duration>(settings_.probes.interval);
    while (!closing_ && !draining_) {
      if (!co_await ticker_timer_.sleep_until(next) || closing_ || draining_) break;
      probe_tick();
      next += interval;
    }
  }

  void probe_tick() {
    auto probe = probes_->start(since_start());
    if (!probe) return;
    pings_.send(OutgoingMessage::ping(probe_payload(probe->id)));  // lost when the writer has stopped: Unsent
    if (probe_timer_) probe_timer_->cancel();
    probe_timer_ = std::make_shared<ClockTimer>(strand_, clock_);
    asio::co_spawn(strand_, probe_timeout(probe_timer_, probe->id), on_task_end("probe timer"));
  }

  awaitable<void> probe_timeout(std::shared_ptr<ClockTimer> timer, std::uint64_t id) {
    auto self = shared_from_this();
    while (!closing_ && !draining_) {
      auto step = probes_->timer_step(id, since_start());
      if (step.verdict) {
        report(connection::Probe{generation_, *step.verdict});
        co_return;
      }
      if (!step.due) co_return;
      if (!co_await timer->sleep_until(start_ + *step.due)) co_return;
    }
  }

  awaitable<void> watchdog() {
    auto self = shared_from_this();
    auto limit = std::chrono::duration_cast<core::Clock::duration>(settings_.inactivity);
    while (!closing_ && !draining_) {
      if (reading_paused_) last_activity_ = clock_.now();
      auto due = last_activity_ + limit;
      if (clock_.now() >= due) {
        log_.info("stream: no message for " + std::to_string(settings_.inactivity.count()) + " ms");
        begin_close(std::nullopt);
        break;
      }
      if (!co_await inactivity_timer_.sleep_until(due)) break;
    }
  }

  void stop_probes_and_inactivity_limit() {
    if (probe_timer_) probe_timer_->cancel();
    ticker_timer_.cancel();
    inactivity_timer_.cancel();
  }

  // The close path: stop the timers, freeze the last sent frame, report
  // Closed, and release the socket.
  void begin_close(std::optional<std::uint16_t> close_code) {
    if (closing_ || !connected_) return;
    closing_ = true;
    stop_probes_and_inactivity_limit();
    drain_timer_.cancel();
    session_watch_.request_stop();
    incoming_->forget_wake();
    room_timer_.cancel();
    std::optional<std::uint64_t> last_sent;
    std::optional<std::uint64_t> confirmed;
    {
      std::lock_guard lock(last_sent_mutex_);
      last_sent_closed_ = true;
      last_sent = last_sent_sequence_;
      confirmed = confirmed_sequence_;
    }
    (void)session_.try_send(connection::Closed{last_sent, confirmed, generation_, close_code});
    pings_.reset();
    on_overflow_.reset();
    outgoing_rx_.reset();
    if (shutdown_socket_) {
      shutdown_socket_();
      shutdown_socket_ = nullptr;
    }
  }

  asio::any_io_executor strand_;  // the connection's own strand
  core::Clock& clock_;
  std::shared_ptr<ssl::context> tls_;
  core::Logger log_;
  const StreamConnectionSettings settings_;
  const HostLookup lookup_step_;
  // The name look-up under way, kept from one attempt to the next.
  std::optional<core::OneShotReceiver<HostLookupResult>> lookup_;
  const std::string url_;
  const std::string credential_;
  const core::Clock::time_point deadline_;
  const std::uint64_t generation_;
  core::Sender<ConnectionMessage> session_;

  // Connected phase (strand only, except the two shared records).
  bool gave_up_ = false;
  bool connected_ = false;
  bool closing_ = false;
  std::shared_ptr<core::Wakeup> writer_wake_;  // rung by the outgoing queue
  core::Clock::time_point start_{};
  core::Clock::time_point last_activity_{};
  std::shared_ptr<ProbeState> probes_;
  core::Receiver<OutgoingMessage> outgoing_rx_;
  std::optional<std::stop_callback<std::function<void()>>> on_overflow_;
  OutgoingSender pings_;
  std::function<void()> shutdown_socket_;
  ClockTimer ticker_timer_;
  ClockTimer inactivity_timer_;
  ClockTimer drain_timer_;
  bool draining_ = false;
  std::stop_source session_watch_;
  std::shared_ptr<ClockTimer> probe_timer_;
  std::mutex last_sent_mutex_;
  std::optional<std::uint64_t> last_sent_sequence_;
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> ping_after_;  // probe id, last frame before it
  std::optional<std::uint64_t> confirmed_sequence_;
  bool last_sent_closed_ = false;
  const std::shared_ptr<IncomingAccount> incoming_;
  asio::steady_timer room_timer_;
  bool reading_paused_ = false;
};

}  // namespace

void start_stream_connection(const StreamConnectionContext& context, std::string url, std::string credential,
                             core::Clock::time_point deadline, std::uint64_t generation,
                             core::Sender<ConnectionMessage> session) {
  auto connection = std::make_shared<StreamConnection>(context, std::move(url), std::move(credential), deadline,
                                                       generation, std::move(session));
  connection->start();
}

}  // namespace omvi::translation
