/*
 * Runs one service session as a single coroutine that takes audio and control words from one
 * channel and connection reports from another, and tells the outcome as events. Each frame is
 * numbered, encoded and kept in a ring, and goes straight to the connection when one is open and
 * caught up. When a connection opens, the waiting frames are sent from the ring first, then the
 * control word, and only then does live sending begin. Connections carry generation numbers, by
 * which late reports of an earlier one are told from those of the current one.
 */
#include "translation/stream_session.h"

#include <algorithm>
#include <map>

#include "core/wakeup.h"
#include "translation/audio_frame.h"

namespace omvi::translation {

namespace {

using namespace std::chrono_literals;

constexpr auto kFinishTimeout = 40s;
// A resumed connection gets this fixed time, while the first one is bounded by the session's
// expiry.
constexpr auto kResumeConnectTimeout = 30s;

// Wall clock time, because the session's expiry is given in Unix seconds. A clock set before 1970
// reads as 0.
std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

class StreamSession {
 public:
  StreamSession(StreamSessionContext context, SessionInfo info, TranslationParams params,
                core::Receiver<SessionInput> input, core::Sender<StreamEvent> events)
      : context_(std::move(context)),
        info_(std::move(info)),
        params_(std::move(params)),
        input_(std::move(input)),
        events_(std::move(events)) {
    auto [tx, rx] = core::make_unbounded_channel<ConnectionMessage>();
    connection_tx_ = std::move(tx);
    connection_rx_ = std::move(rx);
  }

  // The main loop looks at its input and at its connections' reports without
  // waiting, one of each a turn (so neither starves the other), and waits on
  // one wake-up that both channels ring. No receive of a channel's own is
  // ever pending, so a frame passes through without an allocation and a
  // finish deadline that ends the wait takes nothing from either.
  boost::asio::awaitable<void> run() {
    stream_url_ = info_.stream_url;
    if (params_.stream_url_substitution) {
      const auto& [from, to] = *params_.stream_url_substitution;
      // Only the first occurrence is replaced. An empty search text would be found at position 0
      // and put the replacement in front of the URL, hence the check.
      if (auto at = stream_url_.find(from); !from.empty() && at != std::string::npos) {
        stream_url_.replace(at, from.size(), to);
      }
    }
    if (!info_.client_secret) {
      emit(stream_event::Failed{"client_secret_invalid"});
      co_return;
    }
    const auto deadline =
        clock().now() + std::chrono::seconds(connect_deadline_seconds(info_.expires_at, unix_now()));
    // Generation 1 agrees with the initial value of generation_counter_, so the first reconnect
    // becomes generation 2.
    start_connection(*info_.client_secret, deadline, 1);

    auto wake = std::make_shared<core::Wakeup>();
    input_.set_wakeup(wake);
    connection_rx_.set_wakeup(wake);
    while (true) {
      // Checked at the top of every turn, so steady input or reports cannot put off the timeout.
      if (finish_deadline_ && clock().now() >= *finish_deadline_) co_return (void)on_finish_timeout();
      // The reset must come before the two looks at the channels. Done after them, it could wipe
      // out the ring of a message that arrived in between, and the loop would sleep with work
      // waiting.
      wake->reset();
      bool took = false;
      // A closed input is handled like a message and ends the task, while an empty one falls
      // through to the reports.
      if (auto in = input_.try_recv(); in || in.error() == core::ChannelError::closed) {
        took = true;
        if (on_input(in)) co_return;
      }
      // The session holds a sender of its own: this channel never closes.
      if (auto m = connection_rx_.try_recv()) {
        took = true;
        if (auto* closed = std::get_if<connection::Closed>(&*m)) {
          // GCC 12 miscompiles a co_await inside a condition: the result goes to a local first.
          const bool end = co_await on_closed(*closed);
          if (end) co_return;
        } else if (on_connection(*m)) {
          co_return;
        }
      }
      // Sleeps only when both channels were empty in this turn. Without a control word there is no
      // deadline, and the largest time point stands for that.
      if (!took) co_await wake->wait_until(clock(), finish_deadline_.value_or(core::Clock::time_point::max()));
    }
  }

 private:
  core::Clock& clock() { return *context_.connection.clock; }
  // The result of the send is dropped on purpose, so an event that cannot be delivered does not
  // stop the task.
  void emit(StreamEvent event) { (void)events_.try_send(std::move(event)); }
  // False while a replay is due, even if frames keep coming. They then go into the ring alone and
  // leave with the replay, which keeps the sequence order.
  bool sending() const { return writer_ && !pending_replay_; }

  void start_connection(std::string credential, core::Clock::time_point deadline, std::uint64_t generation) {
    // Noted before the start, because on_connected and on_connection accept the outcome of this
    // generation only.
    connecting_ = generation;
    start_stream_connection(context_.connection, stream_url_, std::move(credential), deadline, generation,
                            connection_tx_);
  }

  // Input. True when the task ends.
  bool on_input(core::RecvResult<SessionInput>& in) {
    if (!in) {
      if (in.error() != core::ChannelError::closed) return false;
      // A session dropped without a control word is cancelled on the service's side. If a word was
      // already given, it stands and nothing more is sent.
      if (!pending_control_ && writer_) writer_->send(OutgoingMessage::text(control_text(ControlWord::cancel)));
      return true;
    }
    if (auto* audio = std::get_if<session_input::Audio>(&*in)) {
      ++inputs_taken_;
      // The oldest frame leaves the full ring; its slot takes the new one.
      if (ring_.size() >= kReplayRingFrames) (void)ring_.pop();
      // The frame is encoded once, and the same bytes serve the live send and any later replay.
      RingFrame frame{next_sequence_, {}};
      encode_audio_frame_into(next_sequence_, audio->samples, frame.bytes);
      if (sending()) writer_->send(OutgoingMessage::audio(frame.bytes));  // the connection's own copy
      ring_.push(frame);
      ++next_sequence_;
      return false;
    }
    const ControlWord word = std::get<session_input::Control>(*in).word;
    pending_control_ = word;
    // Only the first word starts the timer. A finish followed 10 s later by a cancel replaces the
    // word but still leaves 30 s of the 40.
    if (!finish_deadline_) finish_deadline_ = clock().now() + kFinishTimeout;
    // With no connection ready the word just stays pending, and on_connected sends it after the
    // replayed audio.
    if (sending()) writer_->send(OutgoingMessage::text(control_text(word)));
    return false;
  }

  void emit_unsent(std::uint64_t from, std::optional<std::uint64_t> last_sent) {
    UnsentFrames unsent = replay_frames_from(ring_, from, next_sequence_, last_sent);
    // This counts audio inputs taken from the channel, including those whose frames have since
    // left the ring.
    unsent.inputs_taken = inputs_taken_;
    emit(std::move(unsent));
  }

  bool on_finish_timeout() {
    emit(stream_event::Failed{"finish_timeout"});
    return true;
  }

  // A report other than Closed (on_closed). True when the task ends.
  bool on_connection(ConnectionMessage& message) {
    if (auto* m = std::get_if<connection::Connected>(&message)) return on_connected(*m);
    if (auto* m = std::get_if<connection::Probe>(&message)) {
      // Verdicts of a connection that was replaced, or that come after the service's "ended", say
      // nothing about the link in use and are dropped.
      if (!ended_ && writer_ && m->generation == current_generation_) {
        emit(stream_event::NetworkSignal{static_cast<std::uint8_t>(m->verdict)});
      }
      return false;
    }
    if (auto* m = std::get_if<connection::ConnectFailed>(&message)) {
      if (connecting_ != m->generation) return false;
      // Nothing was sent on the connection that failed to open, so no last sent frame is given.
      // The start is 0 for a first connection and the service's requested sequence for a resumed
      // one.
      emit_unsent(pending_replay_.value_or(next_sequence_), std::nullopt);
      emit(stream_event::Failed{resuming_ ? "resume_failed" : "connect_failed"});
      return true;
    }
    if (auto* m = std::get_if<connection::Json>(&message)) {
      on_json(*m);
      return false;
    }
    if (auto* m = std::get_if<connection::Binary>(&message)) on_binary(*m);
    return false;
  }

  bool on_connected(connection::Connected& m) {
    if (connecting_ != m.generation) return false;
    connecting_.reset();
    // Before the first connection the service has seen no frame, so the numbers can still be
    // shifted to start at 0. After 620 frames the ring holds 120 to 619: 120 are reported dropped,
    // the rest become 0 to 499 and the next frame is 500.
    if (!rebased_) {
      if (!ring_.empty() && ring_[0].sequence > 0) {
        const std::uint64_t d = ring_[0].sequence;
        emit(stream_event::FramesDropped{d});
        next_sequence_ -= d;
        for (std::size_t i = 0; i < ring_.size(); ++i) {
          RingFrame& f = ring_[i];
          f.sequence -= d;
          // The sequence is also part of the encoded bytes, which must agree with the field when
          // the frame is sent.
          set_frame_sequence(f.bytes, f.sequence);
        }
      }
      // Done once per session, since a later connection resumes by numbers the service already
      // knows.
      rebased_ = true;
    }
    emit(stream_event::NetworkSignal{kConnectionUp});
    if (pending_replay_) {
      const std::uint64_t s = *pending_replay_;
      replay_start_ = s;
      // Frames from `s` on that left the ring while the new connection was
      // being opened cannot be sent: say so instead of leaving a silent hole.
      if (rebased_ && resuming_ && !ring_.empty() && ring_[0].sequence > s) {
        // With a requested start of 300 and a ring that begins at 340, this reports 40 frames.
        emit(stream_event::FramesDropped{ring_[0].sequence - s});
      }
      // Runs without a suspension, so no new input can slip in between the replayed frames.
      for (std::size_t i = 0; i < ring_.size(); ++i) {
        if (ring_[i].sequence >= s) m.sender.send(OutgoingMessage::audio(ring_[i].bytes));
      }
      pending_replay_.reset();
    }
    // The word stays pending after this, so every later connection of the session is told again.
    if (pending_control_) m.sender.send(OutgoingMessage::text(control_text(*pending_control_)));
    if (resuming_) emit(stream_event::Resumed{});
    // Set last, so that live frames follow the replay and the control word in the queue.
    writer_ = std::move(m.sender);
    current_generation_ = m.generation;
    return false;
  }

  void on_json(const connection::Json& m) {
    auto parsed = parse_service_message(m.value);
    if (!parsed) return;
    if (auto* reconnect = std::get_if<message::Reconnect>(&*parsed)) {
      // A reconnect counts only from the connection in use. One repeated by a connection already
      // given up would otherwise start a second replacement.
      if (!writer_ || m.generation != current_generation_) return;
      writer_.reset();
      // The old connection is not closed here. Its speech is still accepted until it reports its
      // close.
      superseded_ = m.generation;
      // From here until the new connection opens, input is only kept in the ring.
      pending_replay_ = reconnect->next_sequence;
      ++generation_counter_;
      resuming_ = true;
      emit(stream_event::Reconnecting{});
      start_connection(reconnect->resume_token, clock().now() + kResumeConnectTimeout, generation_counter_);
      return;
    }
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Remembered so that on_closed takes the close that follows as the normal end and not as
          // a lost connection.
          if constexpr (std::is_same_v<V, message::Ended>) ended_ = true;
          // Reconnect is no alternative of StreamEvent, so this must be decided at compile time
          // for the visitor to build.
          if constexpr (!std::is_same_v<V, message::Reconnect>) emit(std::move(v));
        },
        *parsed);
  }

  void on_binary(const connection::Binary& m) {
    const bool from_current = writer_ && m.generation == current_generation_;
    if (!(superseded_ && m.generation == *superseded_) && !from_current) return;
    auto frame = decode_audio_frame(m.bytes);
    if (!frame) return;
    auto highest = highest_received_.find(m.generation);
    // Speech must rise in sequence within one connection. After 7, another 7 or a 5 is dropped and
    // a 9 is played. Each generation has its own mark, so a new connection may start lower.
    if (highest != highest_received_.end() && frame->sequence <= highest->second) return;
    highest_received_[m.generation] = frame->sequence;
    emit(stream_event::Speech{std::vector<std::int16_t>(frame->samples.begin(), frame->samples.end())});
  }

  boost::asio::awaitable<bool> on_closed(const connection::Closed& m) {
    highest_received_.erase(m.generation);
    confirmed_ = m.confirmed_sequence;
    // The close of a replaced connection is expected and leaves the session running.
    if (superseded_ && m.generation == *superseded_) {
      superseded_.reset();
      co_return false;
    }
    if (!writer_ || m.generation != current_generation_) co_return false;
    if (ended_) {
      emit(stream_event::StreamClosed{m.close_code});
      co_return true;
    }
    // A refusal with 4401 means a bad client secret on the first connection and a bad resume token
    // after a reconnect. Other codes from 4000 up are passed on, so 4001 gives "closed_4001",
    // while 1006 or no code at all gives "connection_lost".
    std::string code;
    if (m.close_code == 4401 && resuming_) {
      // GCC 12 miscompiles a co_await inside a conditional expression.
      code = co_await reread_session();
    } else if (m.close_code == 4401) {
      code = "client_secret_invalid";
    } else if (m.close_code && *m.close_code >= 4000) {
      code = "closed_" + std::to_string(*m.close_code);
    } else {
      code = "connection_lost";
    }
    // From the last frame the service surely read: what was still in the
    // socket is sent again rather than lost.
    emit_unsent(replay_start_, confirmed_);
    emit(stream_event::Failed{std::move(code)});
    co_return true;
  }

  // After a refused resume token: whether the service ended the session.
  boost::asio::awaitable<std::string> reread_session() {
    if (!context_.client || !params_.credential) co_return "resume_token_invalid";
    ServiceHttp http{*context_.client, context_.pool, clock()};
    const std::string path = std::string(kSessionsPath) + "/" + info_.id;
    auto response = co_await send_authorized(http, *params_.credential, [&](std::string_view token) {
      return service_request(params_.base_url, token, "GET", path);
    });
    if (!response) co_return "resume_token_invalid";
    auto session = read_session_response(*response);
    // Only a session the service reports as ended changes the answer. Every failure on the way
    // keeps the plain token error.
    if (!session || session->status != "ended") co_return "resume_token_invalid";
    co_return session->end_reason.value_or("resume_expired");
  }

  StreamSessionContext context_;
  SessionInfo info_;
  TranslationParams params_;
  core::Receiver<SessionInput> input_;
  core::Sender<StreamEvent> events_;
  core::Sender<ConnectionMessage> connection_tx_;
  core::Receiver<ConnectionMessage> connection_rx_;

  std::string stream_url_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t inputs_taken_ = 0;
  ReplayRing ring_{kReplayRingFrames};  // one block for the session's life
  std::uint64_t generation_counter_ = 1;
  // The generation being opened, empty when no attempt is running.
  std::optional<std::uint64_t> connecting_;
  std::uint64_t current_generation_ = 0;
  std::optional<OutgoingSender> writer_;
  std::optional<std::uint64_t> superseded_;
  // First sequence the current connection was given, from which on_closed works out the unsent
  // frames.
  std::uint64_t replay_start_ = 0;
  // Starts at 0, not empty, so that audio taken before the first connection is replayed from the
  // beginning.
  std::optional<std::uint64_t> pending_replay_ = 0;
  std::optional<ControlWord> pending_control_;
  std::optional<core::Clock::time_point> finish_deadline_;
  std::map<std::uint64_t, std::uint64_t> highest_received_;
  std::optional<std::uint64_t> confirmed_;
  // Never cleared: after the first reconnect, any failure is judged as that of a resumed session.
  bool resuming_ = false;
  bool ended_ = false;
  bool rebased_ = false;
};

}  // namespace

std::int64_t connect_deadline_seconds(std::int64_t expires_at, std::int64_t now_unix) {
  // No overflow for any pair: past the clock, the difference is positive and
  // below 2^64, which unsigned arithmetic gives exactly.
  if (expires_at <= now_unix) return 5;
  const std::uint64_t left = static_cast<std::uint64_t>(expires_at) - static_cast<std::uint64_t>(now_unix);
  // A session with 3 s left gets 5, one with 60 s gets 60 and one with 600 s gets 120. The upper
  // bound also makes the cast back to signed exact.
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(left, 5, 120));
}

boost::asio::awaitable<void> stream_session_task(StreamSessionContext context, SessionInfo session,
                                                 TranslationParams params, core::Receiver<SessionInput> input,
                                                 core::Sender<StreamEvent> events) {
  // The session lives in this coroutine's frame, so it outlasts every suspension of run().
  StreamSession task(std::move(context), std::move(session), std::move(params), std::move(input), std::move(events));
  co_await task.run();
}

}  // namespace omvi::translation
