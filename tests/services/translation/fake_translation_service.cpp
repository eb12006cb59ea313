/*
 * Imitates a translation service on top of TestServer: HTTP routes create and read sessions and
 * report account data, and a WebSocket route takes audio frames and answers them. A stream first
 * uses a queued script if there is one; otherwise it checks the credential and runs a loop that
 * records frames, applies forced drops and answers utterances. Handlers run on the server's thread
 * while tests call in from theirs, so shared state is guarded by mutex_, which is released before
 * a coroutine suspends. Frame records belong to the session and not to the connection, so they
 * carry on after a reconnect.
 */
#include "tests/services/translation/fake_translation_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/awaitable_operators.h"
#include "core/json.h"

namespace omvi::testing {

using nlohmann::json;

namespace {

// Reads eight bytes, lowest first: 02 01 followed by six zeros gives 258. The cast to unsigned
// char stops bytes from 0x80 up from being sign-extended into the higher bits. The caller must
// make sure that at + 8 bytes exist.
std::uint64_t le64(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

HttpReply json_reply(int status, const json& body) {
  return HttpReply{status, {{"Request-Id", "req_fake"}}, body.dump()};
}

}  // namespace

FakeTranslationService::FakeTranslationService() {
  server_.route("POST", "/v1/translation/sessions", [this](const RecordedRequest& r) { return create(r); });
  server_.route("GET", "/v1/translation/sessions/*", [this](const RecordedRequest& r) { return read(r); });
  server_.route("GET", "/v1/me", [this](const RecordedRequest& r) { return me(r); });
  server_.websocket("/v1/translation/stream/*", [this](std::shared_ptr<WsSession> s) { return serve_stream(s); });
}

// The handlers capture this, so the server thread is joined before any member they use is
// destroyed.
FakeTranslationService::~FakeTranslationService() { server_.stop(); }

void FakeTranslationService::set_accepted_key(std::string key) {
  std::lock_guard lock(mutex_);
  accepted_key_ = std::move(key);
}

// Session ids, client secrets and resume tokens draw their numbers from the one counter next_id_.
// A session and its secret share a number, and no later token repeats it. The expiry is Unix time
// in seconds, ten minutes ahead.
FakeTranslationService::Session FakeTranslationService::add_session() {
  std::lock_guard lock(mutex_);
  Session s;
  int n = next_id_++;
  s.id = "sess_" + std::to_string(n);
  s.client_secret = "cs_" + std::to_string(n);
  s.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  sessions_[s.id] = s;
  return s;
}

void FakeTranslationService::set_session(const Session& session) {
  std::lock_guard lock(mutex_);
  sessions_[session.id] = session;
}

std::string FakeTranslationService::stream_url(const std::string& session_id) const {
  return server_.ws_url("/v1/translation/stream/" + session_id);
}

std::string FakeTranslationService::add_resume_token(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  std::string token = "rt_" + std::to_string(next_id_++);
  resume_tokens_[token] = session_id;
  return token;
}

// Queued replies are used up in order, one per request, and come before the key check and the body
// check. They are returned even for a request that would otherwise be refused.
void FakeTranslationService::queue_create_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  create_replies_.push_back(std::move(reply));
}

void FakeTranslationService::queue_me_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  me_replies_.push_back(std::move(reply));
}

std::string FakeTranslationService::me_json() {
  return R"({"plan":"pro","period":{"start":1767225600,"end":1769904000},)"
         R"("minutes":{"included":600,"used":42.5,"left":557.5},"dub_minutes":{"used":1,"included":60,"left":59},)"
         R"("live_session":null})";
}

// A queued reply wins over the key check. The inner scope releases mutex_ before authorized(),
// which takes it itself.
HttpReply FakeTranslationService::me(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (!me_replies_.empty()) {
      HttpReply reply = std::move(me_replies_.front());
      me_replies_.pop_front();
      return reply;
    }
  }
  if (!authorized(request)) {
    return json_reply(401, {{"error", {{"type", "authentication_error"}, {"code", "key_invalid"},
                                       {"message", "invalid key"}}}});
  }
  return HttpReply{200, {{"Request-Id", "req_me"}}, me_json()};
}

void FakeTranslationService::script_next_connection(std::vector<WsStep> steps) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(steps));
}

// Compares the whole header value. A missing header is an empty optional, which equals no string.
bool FakeTranslationService::authorized(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  return request.header("authorization") == "Bearer " + accepted_key_;
}

// Takes no lock, so that read() can call it while holding mutex_ and the session cannot change
// halfway through.
std::string FakeTranslationService::session_json(const Session& s) const {
  json body{{"id", s.id},
            {"stream_url", stream_url(s.id)},
            {"client_secret", s.client_secret},
            {"expires_at", s.expires_at},
            {"status", s.status}};
  body["end_reason"] = s.end_reason ? json(*s.end_reason) : json(nullptr);
  return body.dump();
}

HttpReply FakeTranslationService::create(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (!create_replies_.empty()) {
      HttpReply reply = std::move(create_replies_.front());
      create_replies_.pop_front();
      return reply;
    }
  }
  if (!authorized(request)) {
    return json_reply(401, {{"error", {{"type", "authentication_error"}, {"code", "key_invalid"},
                                       {"message", "invalid key"}}}});
  }
  // As strict as the real service: a body the reader refuses is no request.
  const auto body = core::parse_sorted_json(request.body);
  // Only the presence of target_language is checked, not its type or value.
  if (!body || !body->is_object() || !body->contains("target_language")) {
    return json_reply(400, {{"error", {{"type", "invalid_request_error"}, {"code", "message_invalid"},
                                       {"message", "target_language is required"}}}});
  }
  Session s = add_session();
  return HttpReply{200, {{"Request-Id", "req_" + s.id}}, session_json(s)};
}

HttpReply FakeTranslationService::read(const RecordedRequest& request) {
  if (!authorized(request)) {
    return json_reply(401, {{"error", {{"code", "key_invalid"}, {"message", "invalid key"}}}});
  }
  // The route matched by this prefix, so the path is at least as long and substr cannot throw. The
  // rest is the session id.
  std::string id = request.path.substr(std::string("/v1/translation/sessions/").size());
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return json_reply(404, {{"error", {{"code", "not_found"}, {"message", "no session"}}}});
  return HttpReply{200, {}, session_json(it->second)};
}

void FakeTranslationService::hold_upgrades(bool hold) { hold_upgrades_ = hold; }

boost::asio::awaitable<void> FakeTranslationService::serve_stream(std::shared_ptr<WsSession> session) {
  while (hold_upgrades_) co_await session->sleep(std::chrono::milliseconds(2));
  const std::string id = session->request().path.substr(std::string("/v1/translation/stream/").size());
  {
    std::lock_guard lock(mutex_);
    // Lets session_frames() assign the server's recordings, which know only connection numbers, to
    // a session.
    connection_sessions_[session->index()] = id;
    // A reconnect to the same session adds nothing, so the list holds each id once, in order of
    // first connection.
    if (std::find(stream_sessions_.begin(), stream_sessions_.end(), id) == stream_sessions_.end()) {
      stream_sessions_.push_back(id);
    }
  }
  std::optional<std::vector<WsStep>> script;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      // Taken out under the lock but run after it is released, since the steps suspend. A scripted
      // connection skips the credential check and the loop below, so its frames do not enter
      // sequences_.
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  if (script) {
    co_await run_steps(session, std::move(*script));
    co_return;
  }

  // Default: check the offered credential against the session of the path.
  std::string offered = session->request().header("sec-websocket-protocol").value_or("");
  std::string protocol = trim(offered.substr(0, offered.find(',')));
  // An offer of "ulmar-translation, cs_1" gives the protocol and the credential cs_1. Without a
  // comma the credential is empty.
  std::string credential = offered.find(',') == std::string::npos ? "" : trim(offered.substr(offered.find(',') + 1));
  bool valid = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    auto rt = resume_tokens_.find(credential);
    // Either the session's own secret or a resume token issued for this very session will do.
    // Tokens are not removed on use, so one can be offered again.
    valid = protocol == "ulmar-translation" &&
            ((it != sessions_.end() && it->second.client_secret == credential) ||
             (rt != resume_tokens_.end() && rt->second == id));
  }
  // The upgrade succeeds even for a bad credential, so the client sees the refusal as close code
  // 4401 and not as an HTTP status.
  if (!co_await session->accept(std::string("ulmar-translation"))) co_return;
  if (!valid) {
    co_await session->close(4401);
    co_return;
  }
  co_await session->send_text(R"({"type":"ready"})");
  // Published after the ready message was sent: an older connection waiting in carry_out() takes
  // this as the sign that it may drop.
  newest_default_.send(session->index());
  std::size_t seen = 0;
  std::uint64_t speech_sequence = 0;
  Talk talk;  // this connection's utterance detector
  std::vector<std::string> heard;  // utterances complete and not answered yet
  // Records what arrived since the last look; a finish or cancel ends the
  // session and is returned.
  auto take_new = [this, &seen, &id, &talk, &heard](WsSession& s) {
    // Starts where the last look ended. seen moves past the whole batch at once, so messages
    // behind a finish or cancel are not looked at again.
    auto fresh = s.messages_from(seen);
    seen += fresh.size();
    std::optional<std::string> word;
    std::lock_guard lock(mutex_);
    auto& record = sequences_[id];
    for (const auto& m : fresh) {
      if (m.kind == WsEventKind::binary) {
        // A full frame is 976 bytes: a 16-byte header and 480 samples of two bytes each.
        if (m.data.size() == 976) {
          // The set absorbs repeated and out-of-order frames, while first_missing moves over what
          // is contiguous. If it stands at 2 and 3 is already in, the arrival of 2 moves it to 4.
          record.received.insert(le64(m.data, 0));
          while (record.received.count(record.first_missing)) ++record.first_missing;
          if (conversation_) {
            bool loud = false;
            for (std::size_t i = 16; i < m.data.size() && !loud; ++i) loud = m.data[i] != 0;
            // An utterance needs loud_frames loud frames in a row, then quiet_frames quiet ones.
            // With 3 and 2, three loud frames and two quiet ones complete it; a quiet frame after
            // only two loud ones starts the count again. Once the loud count is reached, a shorter
            // pause is bridged, because the next loud frame sets quiet back to zero.
            if (loud) {
              ++talk.loud;
              talk.quiet = 0;
            } else if (talk.loud >= conversation_->loud_frames && ++talk.quiet >= conversation_->quiet_frames) {
              heard.push_back("u" + std::to_string(++record.utterances));
              talk = {};
            } else if (talk.loud < conversation_->loud_frames) {
              talk = {};
            }
          }
        }
        // Counts every binary message, also repeated ones and those of another size, unlike the
        // set above.
        ++record.frames;
        continue;
      }
      const auto read = core::parse_sorted_json(m.data);
      // Text that does not parse, or has no type, is skipped without ending the stream.
      if (!read || !read->is_object() || !read->contains("type")) continue;
      const json& v = *read;
      if (v["type"] == "finish" || v["type"] == "cancel") {
        word = v["type"].get<std::string>();
        break;
      }
    }
    return word;
  };
  while (!session->ended()) {
    // Waits for one message more than have arrived, but 20 ms at most, so that forced drops are
    // noticed on a silent connection. Messages that came in while an answer was being sent are
    // picked up by take_new after this wait.
    co_await session->wait_messages(session->message_count() + 1, std::chrono::milliseconds(20));
    std::optional<ForcedDrop> drop;
    {
      std::lock_guard lock(mutex_);
      // Only the newest default connection takes a drop, so an older one that is still open cannot
      // use up a drop meant for its successor.
      if (!forced_.empty() && newest_default_.get() == session->index()) {
        drop = forced_.front();
        forced_.pop_front();
      }
    }
    if (drop) {
      // Reading stops before the last look, so that the sequence number sent with the notice is
      // worked out from what has been recorded.
      if (drop->kind == DropKind::reconnect) session->stop_reading();
      (void)take_new(*session);
      const bool go_on = co_await carry_out(session, id, *drop);
      if (!go_on) co_return;
    }
    auto word = take_new(*session);
    // Open speech counts as an utterance at the end.
    if (word && *word == "finish") {
      std::lock_guard lock(mutex_);
      // The client may finish without trailing silence; speech that was loud for long enough is
      // then answered as well.
      if (conversation_ && talk.loud >= conversation_->loud_frames) {
        heard.push_back("u" + std::to_string(++sequences_[id].utterances));
      }
    }
    // Runs before the ended message, so a client that finishes still gets its last answers. While
    // an answer plays, this loop takes no new messages or drops.
    for (const auto& item : heard) {
      const bool go_on = co_await answer(session, item, speech_sequence);
      if (!go_on) co_return;
    }
    heard.clear();
    if (word) {
      std::size_t frames = 0;
      {
        std::lock_guard lock(mutex_);
        // Read from the session's record, so the usage covers earlier connections of the same
        // session. Each frame is billed as 20 ms: 50 frames give 1000 ms.
        frames = sequences_[id].frames;
      }
      json ended{{"type", "ended"},
                 {"reason", *word == "finish" ? "finished" : "canceled"},
                 {"usage", {{"input_audio_ms", frames * 20}, {"output_audio_ms", 0}}}};
      co_await session->send_text(ended.dump());
      co_await session->close(1000);
      co_return;
    }
  }
}

// Returns whether serve_stream() should go on with its loop. The id is a reference to that
// coroutine's local, which outlives this call because the caller awaits it.
boost::asio::awaitable<bool> FakeTranslationService::carry_out(std::shared_ptr<WsSession> session,
                                                              const std::string& id, ForcedDrop drop) {
  switch (drop.kind) {
    case DropKind::reconnect: {
      // What was read is final (reading stopped): the first hole is where
      // the client resumes.
      json reconnect{{"type", "reconnect"},
                     {"resume_token", add_resume_token(id)},
                     {"next_sequence", first_missing_sequence(id)}};
      co_await session->send_text(reconnect.dump());
      // Reading again before the drop: closing a socket with unread data
      // resets it, and the reset can overtake the reconnect notice. The
      // client stops sending here once it follows the notice. The drop
      // waits until the client's new connection is ready; a client that never
      // follows is dropped after a limit no loaded machine reaches.
      session->resume_reading();
      auto newest = newest_default_.subscribe();
      while (newest.get() == session->index()) {
        using namespace omvi::core::awaitable_operators;
        // The result's index tells which side finished first: 0 for a change of the newest
        // connection, 1 for the time limit. After a change the loop compares again and leaves once
        // another connection is the newest.
        const auto r = co_await (newest.changed() || session->sleep(std::chrono::seconds(60)));
        if (r.index() == 1) break;
      }
      session->drop();
      co_return false;
    }
    case DropKind::tcp:
      session->drop();
      co_return false;
    case DropKind::stall:
      // The TCP connection stays open but unread, so the client gets no error and has to notice
      // the silence itself.
      session->stop_reading();
      co_return true;  // until the client gives up
    case DropKind::close:
      co_await session->close(drop.close_code);
      co_return false;
  }
  co_return true;
}

// A session without any record yet starts at 0, the first sequence number.
std::uint64_t FakeTranslationService::first_missing_sequence(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sequences_.find(session_id);
  return it == sequences_.end() ? 0 : it->second.first_missing;
}

void FakeTranslationService::set_conversation(std::optional<Conversation> conversation) {
  std::lock_guard lock(mutex_);
  conversation_ = conversation;
}

// Sends interim source and translation texts, then the final ones, then the speech. It returns
// false as soon as a send fails, which ends the stream's loop. speech_sequence is the caller's
// counter, so numbering runs on from one utterance to the next.
boost::asio::awaitable<bool> FakeTranslationService::answer(std::shared_ptr<WsSession> session,
                                                           const std::string& item, std::uint64_t& speech_sequence) {
  // Drops the leading "u": item "u12" gives "12" for the texts.
  const std::string n = item.substr(1);
  const std::string texts[] = {
      json{{"type", "transcript.source"}, {"item_id", item}, {"text", "Quelle " + n}, {"final", false}}.dump(),
      json{{"type", "transcript.translated"}, {"item_id", item}, {"text", "Source " + n}, {"final", false}}.dump(),
      json{{"type", "transcript.source"}, {"item_id", item}, {"text", "Quelle " + n + "."}, {"final", true}}.dump(),
      json{{"type", "transcript.translated"}, {"item_id", item}, {"text", "Source " + n + "."}, {"final", true}}.dump(),
  };
  for (const auto& text : texts) {
    if (!co_await session->send_text(text)) co_return false;
  }
  for (int i = 0; i < kSpeechFrames; ++i) {
    if (!co_await session->send_binary(tone_frame(speech_sequence++))) co_return false;
    // One frame per 20 ms is the pace at which 480 samples at 24 kHz play.
    co_await session->sleep(std::chrono::milliseconds(20));
  }
  co_return true;
}

std::string FakeTranslationService::tone_frame(std::uint64_t sequence) {
  std::string out = speech_frame(sequence, 0);
  // Time is taken from the absolute sample number, so frame 1 starts at sample 480, right after
  // frame 0's last, 479. A frame holds exactly 8 periods (400 × 480 / 24000).
  for (std::size_t i = 0; i < 480; ++i) {
    // 400 Hz at 24 kHz, continuous from frame to frame.
    const double t = static_cast<double>(sequence * 480 + i) / 24000.0;
    const auto v = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.14159265358979 * 400.0 * t));
    // Written low byte first, through an unsigned type so that the shift brings in zeros: -2 is
    // 0xFFFE and becomes FE FF.
    out[16 + 2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
    out[17 + 2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return out;
}

// Sums over sessions and reconnects. Only frames taken by the default loop are counted; frames()
// reads the server's recordings instead and so sees scripted connections too.
std::size_t FakeTranslationService::frames_received() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, record] : sequences_) n += record.frames;
  return n;
}

void FakeTranslationService::force_drop(ForcedDrop drop) {
  std::lock_guard lock(mutex_);
  forced_.push_back(drop);
}

// A drop leaves the queue when a connection picks it up, so zero does not yet mean that the last
// one was carried out.
std::size_t FakeTranslationService::forced_drops_pending() const {
  std::lock_guard lock(mutex_);
  return forced_.size();
}

std::vector<std::string> FakeTranslationService::stream_sessions() const {
  std::lock_guard lock(mutex_);
  return stream_sessions_;
}

// Copies the connection map and releases the lock before frames() goes through the recordings.
// Frames come in the order received, across the session's connections.
std::vector<FakeTranslationService::Frame> FakeTranslationService::session_frames(const std::string& session_id) const {
  std::map<std::size_t, std::string> owners;
  {
    std::lock_guard lock(mutex_);
    owners = connection_sessions_;
  }
  std::vector<Frame> out;
  for (auto& f : frames()) {
    auto owner = owners.find(f.connection);
    if (owner != owners.end() && owner->second == session_id) out.push_back(std::move(f));
  }
  return out;
}

std::vector<FakeTranslationService::Frame> FakeTranslationService::frames(std::optional<std::size_t> connection) const {
  std::vector<Frame> out;
  for (const auto& e : server_.ws_events()) {
    // Binary messages of another size are left out, which also makes the fixed header reads below
    // stay within the data.
    if (e.kind != WsEventKind::binary || e.data.size() != 976) continue;
    if (connection && e.connection != *connection) continue;
    Frame f{e.at, e.connection, le64(e.data, 0), le64(e.data, 8), {}};
    for (std::size_t i = 16; i + 1 < e.data.size(); i += 2) {
      auto lo = static_cast<unsigned char>(e.data[i]);
      auto hi = static_cast<unsigned char>(e.data[i + 1]);
      // The bytes are joined as unsigned and then reinterpreted: FE FF gives 0xFFFE, which is -2.
      f.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> FakeTranslationService::texts(std::optional<std::size_t> connection) const {
  std::vector<std::string> out;
  for (const auto& e : server_.ws_events()) {
    if (e.kind == WsEventKind::text && (!connection || e.connection == *connection)) out.push_back(e.data);
  }
  return out;
}

// Upgrades are recorded with the plain HTTP requests; the Upgrade header tells them apart.
std::vector<RecordedRequest> FakeTranslationService::upgrades() const {
  std::vector<RecordedRequest> out;
  for (const auto& r : server_.requests()) {
    if (r.header("upgrade")) out.push_back(r);
  }
  return out;
}

// Builds a frame in the layout that frames() decodes: sequence number, sample offset, then 480
// equal samples, lowest byte first throughout. Sequence 2 gets offset 960. With value 0 the
// samples are silence, which tone_frame() then overwrites.
std::string FakeTranslationService::speech_frame(std::uint64_t sequence, std::int16_t value) {
  std::string out(976, '\0');
  std::uint64_t offset = sequence * 480;
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(sequence >> (8 * i));
    out[8 + i] = static_cast<char>(offset >> (8 * i));
  }
  for (std::size_t i = 0; i < 480; ++i) {
    out[16 + 2 * i] = static_cast<char>(static_cast<std::uint16_t>(value) & 0xff);
    out[17 + 2 * i] = static_cast<char>(static_cast<std::uint16_t>(value) >> 8);
  }
  return out;
}

}  // namespace omvi::testing
