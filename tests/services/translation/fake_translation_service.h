// A local stand-in for the Ulmar translation service, written from the
// protocol as the service speaks it (it shares no code with the client):
//
// - POST "/v1/translation/sessions" creates a session when the bearer token
//   is the accepted key (else 401 with an error body); canned replies can be
//   queued instead;
// - GET "/v1/me" answers the account's plan and minutes to the accepted key
//   (else 401); canned replies can be queued instead;
// - GET "/v1/translation/sessions/{id}" reads a session back;
// - the stream at "/v1/translation/stream/{id}" is a WebSocket with the
//   subprotocol "ulmar-translation". By default a connection whose offered
//   credential is the session's client secret (or a resume token handed out
//   with reconnect()) is accepted, gets "ready", and is read until the client
//   sends "finish" or "cancel", which the service answers with "ended" and a
//   Close 1000; any other credential gets Close 4401. Scripts queued with
//   script_next_connection() replace that behaviour, one connection each.
//
// Everything received is recorded with timestamps by the server base; audio
// frames are decoded here with the service's own reader, and each stream
// connection is kept with its service session, so that a test can read a
// service session's frames over all its connections.
//
// Forced drops act on the newest default connection within about 20 ms:
// "reconnect" (stop reading, send {"type":"reconnect"} with a fresh resume
// token and next_sequence = the session's first missing sequence, read on
// until the client has resumed on a new connection (at most 60 s), then drop
// TCP), a plain TCP drop, a stall (stop reading; pings go unanswered) and a
// Close with a code.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/watch.h"
#include "tests/services/common/test_server.h"

namespace omvi::testing {

class FakeTranslationService {
 public:
  FakeTranslationService();
  // Stops the server first: its handlers use the members below.
  ~FakeTranslationService();

  TestServer& server() { return server_; }
  std::string base_url() const { return server_.http_url(); }

  struct Session {
    std::string id;
    std::string client_secret;
    std::int64_t expires_at = 0;
    std::string status = "active";
    std::optional<std::string> end_reason;
  };

  // The bearer token the HTTP interface accepts. Any thread.
  void set_accepted_key(std::string key);
  // Creates a session directly (as POST would). Any thread.
  Session add_session();
  void set_session(const Session& session);
  std::string stream_url(const std::string& session_id) const;
  // A resume token that the stream accepts for that session. Any thread.
  std::string add_resume_token(const std::string& session_id);

  // The answer to the next POST, instead of a new session. Any thread.
  void queue_create_reply(HttpReply reply);
  // While held, new stream connections wait before their upgrade is
  // answered (the client sees a slow connect). Any thread.
  void hold_upgrades(bool hold);
  // The answer to the next GET "/v1/me". Any thread.
  void queue_me_reply(HttpReply reply);
  // The body of the default "/v1/me" answer.
  static std::string me_json();
  // The steps of the next stream connection, instead of the default. Any thread.
  void script_next_connection(std::vector<WsStep> steps);

  struct Frame {
    ServerClock::time_point at;
    std::size_t connection;
    std::uint64_t sequence;
    std::uint64_t sample_offset;
    std::vector<std::int16_t> samples;
  };
  // Binary messages of 976 bytes decoded as frames (others are left out), in
  // order received; of one connection when given. Any thread.
  std::vector<Frame> frames(std::optional<std::size_t> connection = std::nullopt) const;
  std::vector<std::string> texts(std::optional<std::size_t> connection = std::nullopt) const;
  // The WebSocket upgrade requests, in order.
  std::vector<RecordedRequest> upgrades() const;

  // The service sessions that had stream connections, in order of their
  // first connection, and the frames one of them received over all its
  // connections, in order. Any thread.
  std::vector<std::string> stream_sessions() const;
  std::vector<Frame> session_frames(const std::string& session_id) const;

  enum class DropKind { reconnect, tcp, stall, close };
  struct ForcedDrop {
    DropKind kind = DropKind::tcp;
    std::uint16_t close_code = 1001;  // for close
  };
  // Conversation mode of the default connections: after an utterance
  // (`loud_frames` frames with a non-zero sample, then `quiet_frames` silent
  // ones) the service sends for item "u1", "u2", ... of the session a source
  // and a translated partial, both finals ("Quelle n." / "Source n."), then
  // kSpeechFrames frames of a 400 Hz tone paced at 20 ms. A "finish" answers
  // open speech before "ended". Off (nullopt) by default. Any thread.
  struct Conversation {
    std::size_t loud_frames = 5;
    std::size_t quiet_frames = 5;
  };
  static constexpr int kSpeechFrames = 5;
  void set_conversation(std::optional<Conversation> conversation);
  static std::string tone_frame(std::uint64_t sequence);

  // Audio frames the default connections have taken in, over all sessions
  // (a cheap counter). Any thread.
  std::size_t frames_received() const;

  // Queues a drop for the newest default connection. Any thread.
  void force_drop(ForcedDrop drop);
  // Drops queued and not yet carried out. Any thread.
  std::size_t forced_drops_pending() const;

  // A frame as the service sends speech: sequence, sequence x 480, samples.
  static std::string speech_frame(std::uint64_t sequence, std::int16_t value);

 private:
  boost::asio::awaitable<void> serve_stream(std::shared_ptr<WsSession> session);
  boost::asio::awaitable<bool> carry_out(std::shared_ptr<WsSession> session, const std::string& id, ForcedDrop drop);
  std::uint64_t first_missing_sequence(const std::string& session_id) const;
  boost::asio::awaitable<bool> answer(std::shared_ptr<WsSession> session, const std::string& item,
                                      std::uint64_t& speech_sequence);
  struct Talk {
    std::size_t loud = 0;
    std::size_t quiet = 0;
  };
  HttpReply create(const RecordedRequest& request);
  HttpReply read(const RecordedRequest& request);
  HttpReply me(const RecordedRequest& request);
  bool authorized(const RecordedRequest& request) const;
  std::string session_json(const Session& s) const;

  TestServer server_;
  mutable std::mutex mutex_;
  std::string accepted_key_ = "test-key";
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> resume_tokens_;  // token -> session id
  std::deque<HttpReply> create_replies_;
  std::deque<HttpReply> me_replies_;
  std::deque<std::vector<WsStep>> scripts_;
  int next_id_ = 1;
  std::atomic<bool> hold_upgrades_{false};
  std::map<std::size_t, std::string> connection_sessions_;  // WebSocket connection number -> session id
  std::vector<std::string> stream_sessions_;
  // The connection number of the newest default connection that got "ready"
  // (0: none yet); a resume drop waits on it for the client to follow.
  core::WatchSender<std::size_t> newest_default_ = core::make_watch<std::size_t>(0).first;
  std::deque<ForcedDrop> forced_;
  struct SequenceRecord {
    std::set<std::uint64_t> received;
    std::uint64_t first_missing = 0;
    std::size_t frames = 0;
    int utterances = 0;
  };
  std::optional<Conversation> conversation_;
  std::map<std::string, SequenceRecord> sequences_;  // by session id, over the default connections
};

}  // namespace omvi::testing
