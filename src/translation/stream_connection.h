// One WebSocket connection to the translation service's stream.
//
// The connection task connects (retrying with back-off until a deadline),
// offers the credential in the Sec-WebSocket-Protocol header, relays every
// text (as parsed JSON) and binary message to the session tagged with its
// generation, runs latency probes every 2 s, and closes when the socket
// ends, fails, receives a Close frame, stays silent for 5 s, falls behind
// (its bounded outgoing queue overflows), or the session is gone. It then
// reports `Closed` with the sequence of the last audio frame the writer took
// and of the last one an answered probe confirmed, so that the session can
// tell what the service may not have received. A session that is gone may
// have queued a last word (its cancel): the writer sends everything queued
// before the socket closes, for at most the drain limit.
//
// Safety: the credential goes only over wss, or ws to a loopback address,
// and must be a valid header value; incoming messages are size-capped, and
// the connection stops reading while the messages it relayed and the
// session has not consumed yet hold more than a budget of bytes; the
// outgoing queue is bounded. Neither the credential nor the URL's query is
// ever logged.
//
// Everything of one connection runs on one strand of the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "translation/audio_frame.h"
#include "translation/probe_state.h"
#include "translation/send_queue.h"

namespace boost::asio::ssl {
class context;
}

namespace omvi::translation {

// One message for the socket. An audio frame travels in place, so that
// queueing one allocates nothing; any other message in `bytes`.
struct OutgoingMessage {
  enum class Kind { text, binary, ping };
  Kind kind = Kind::binary;
  std::vector<std::uint8_t> bytes;
  EncodedFrame frame{};
  bool in_frame = false;  // the message is `frame`, not `bytes`

  std::span<const std::uint8_t> data() const {
    return in_frame ? std::span<const std::uint8_t>(frame) : std::span<const std::uint8_t>(bytes);
  }

  static OutgoingMessage text(std::string_view s) { return {Kind::text, {s.begin(), s.end()}}; }
  static OutgoingMessage binary(std::vector<std::uint8_t> b) { return {Kind::binary, std::move(b)}; }
  static OutgoingMessage audio(const EncodedFrame& f) { return {Kind::binary, {}, f, true}; }
  static OutgoingMessage ping(std::vector<std::uint8_t> b) { return {Kind::ping, std::move(b)}; }
};

// Where the session queues messages for one connection's socket. Sending
// never waits. The queue is bounded: a send that finds it full means the
// connection cannot keep up, so the connection closes (and reports, in
// Closed, the last audio frame its writer took). Copyable; any thread.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  OutgoingSender(core::Sender<OutgoingMessage> tx, std::shared_ptr<std::stop_source> overflow)
      : tx_(std::move(tx)), overflow_(std::move(overflow)) {}

  // False when the message was not queued: the writer has stopped, or the
  // queue was full (the connection then closes).
  bool send(OutgoingMessage message) {
    if (!tx_ || overflow_->stop_requested()) return false;
    auto sent = tx_.try_send(std::move(message));
    if (!sent && sent.error().error == core::ChannelError::full) overflow_->request_stop();
    return sent.has_value();
  }
  // Whether this connection fell behind and refused a message.
  bool fell_behind() const { return overflow_ && overflow_->stop_requested(); }
  void reset() { tx_.reset(); }

 private:
  core::Sender<OutgoingMessage> tx_;
  std::shared_ptr<std::stop_source> overflow_;
};

class IncomingAccount;

namespace connection {
// The bytes of one relayed message, counted against its connection's
// incoming budget until the message is destroyed (consumed). Move-only.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<IncomingAccount> account, std::size_t bytes);
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  ~Charge();

 private:
  void give_back() noexcept;

  std::shared_ptr<IncomingAccount> account_;
  std::size_t bytes_ = 0;
};

struct Json {
  nlohmann::json value;
  std::uint64_t generation;
  Charge charge;  // the size of the text as received
};
struct Binary {
  std::vector<std::uint8_t> bytes;
  std::uint64_t generation;
  Charge charge;
};
struct Probe {
  std::uint64_t generation;
  ProbeVerdict verdict;
};
struct Connected {
  OutgoingSender sender;
  std::uint64_t generation;
};
struct ConnectFailed {
  std::uint64_t generation;
};
struct Closed {
  std::optional<std::uint64_t> last_sent_sequence;
  // The last frame the service has surely read: the last one written
  // before a ping whose pong came back (the service answers a ping only
  // after reading everything before it). Frames after it may still have
  // been in the socket when the connection went.
  std::optional<std::uint64_t> confirmed_sequence;
  std::uint64_t generation;
  std::optional<std::uint16_t> close_code;
};
}  // namespace connection

using ConnectionMessage = std::variant<connection::Json, connection::Binary, connection::Probe, connection::Connected,
                                       connection::ConnectFailed, connection::Closed>;

inline constexpr const char* kStreamSubprotocol = "ulmar-translation";

struct StreamConnectionSettings {
  // Of one attempt: the name lookup (on the clock), and TCP, TLS and upgrade.
  std::chrono::milliseconds attempt_timeout{10'000};
  std::chrono::milliseconds initial_backoff{300};
  std::chrono::milliseconds max_backoff{3'000};
  std::chrono::milliseconds inactivity{5'000};
  ProbeSettings probes;
  std::size_t max_incoming_message_bytes = 1u << 20;
  // Incoming messages relayed to the session and not consumed (destroyed)
  // yet: above this many bytes the connection stops reading until the
  // session catches up, so a service that sends faster than the session
  // consumes fills the socket buffers instead of the process's memory. At
  // most one message (max_incoming_message_bytes) more is held.
  std::size_t max_unconsumed_incoming_bytes = 4u << 20;
  // 20 s of audio frames; a writer that falls this far behind ends the connection.
  std::size_t outgoing_capacity = 1000;
  // What the kernel may hold of ours for the socket (about a second of audio).
  SendQueueLimits send_queue;
  // Once the session is gone, how long the writer may take to send what it
  // queued before the socket closes; a peer that stops reading is cut off then.
  std::chrono::milliseconds drain_limit{3'000};
};

// The addresses of a host name, or why there are none.
struct HostLookupResult {
  boost::system::error_code error;
  std::vector<boost::asio::ip::address> addresses;
};

// Looks up the addresses of `host` and calls `done` once, from any thread.
// A lookup may take as long as the system's resolver takes and need not be
// abandonable: the connection waits for it at most one attempt's time-out
// (on its clock), lets its next attempt wait for the same lookup rather
// than start another, and drops an answer that comes after the connection
// has ended.
using HostLookup = std::function<void(const std::string& host, std::function<void(HostLookupResult)> done)>;

// The system's resolver (getaddrinfo), each lookup on a detached thread of
// its own ("omvi-lookup"), since a look-up under way cannot be stopped.
HostLookup system_host_lookup();

// What every connection of a session shares.
struct StreamConnectionContext {
  boost::asio::any_io_executor executor;
  core::Clock* clock = &core::steady_clock();
  std::shared_ptr<boost::asio::ssl::context> tls;  // for wss; made on first use when null
  core::Logger log{"translation"};
  StreamConnectionSettings settings;
  HostLookup lookup;  // empty: system_host_lookup()
};

// A TLS client context that verifies the peer against the system's roots.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context();

// Starts the connection task for `url` (used unchanged) with `credential`
// (the client secret or a resume token). No new attempt starts after
// `deadline` on the context's clock. Every report goes to `session` (an
// unbounded channel); the last is ConnectFailed or Closed. Once connected,
// the connection closes when the session's receiver is gone (noticed at
// once), after its writer has sent what is queued or the drain limit has
// passed. Any thread.
void start_stream_connection(const StreamConnectionContext& context, std::string url, std::string credential,
                             core::Clock::time_point deadline, std::uint64_t generation,
                             core::Sender<ConnectionMessage> session);

}  // namespace omvi::translation
