// The stream session against the local fake translation service over real
// loopback sockets: start-up, the end after "ended", every failure code,
// resume with replay, and the session re-read after a refused resume.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

#include "tests/integration/translation/test_credential.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/support/eventually.h"
#include "translation/stream_session.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranslationService;
namespace step = testing::ws_step;

// Maps a StreamEvent variant index to a printable name. The strings stand in the order of the
// variant's alternatives, so adding or moving an alternative means editing this table too, or the
// tags() comparisons below check the wrong names. The index must be below 15, as there is no range
// check.
const char* stream_event_name(std::size_t index) {
  static const char* names[] = {"Ready",         "NetworkSignal", "Transcript", "Lag",     "Discontinuity",
                                "FramesDropped", "UnsentFrames",  "Speech",     "Reconnecting", "MinutesLow",
                                "Resumed",       "Error",         "Ended",      "StreamClosed", "Failed"};
  return names[index];
}

// Ready, then after `messages` a "reconnect" to `token` from `next_sequence`;
// the old connection stays open.
std::vector<testing::WsStep> reconnect_after(std::size_t messages, const std::string& token,
                                             std::uint64_t next_sequence) {
  return {step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"}, step::WaitMessages{messages},
          step::SendText{
              nlohmann::json{{"type", "reconnect"}, {"resume_token", token}, {"next_sequence", next_sequence}}.dump()},
          step::Hold{}};
}

class StreamSessionTest : public ::testing::Test {
 protected:
  // Teardown order matters. Dropping both channel ends tells a session that is still running to
  // finish, the clock is then pushed on so that pending timers fire, and only then are the workers
  // joined. Joining first could wait forever on a session that still has its input open or a timer
  // on a clock nobody moves.
  ~StreamSessionTest() override {
    input_.reset();
    events_.reset();
    // Connections end once the session is gone, after their drain limit at
    // the latest.
    if (manual_clock_) {
      // Each step of 2 h is longer than the one-hour inactivity and probe settings. Several steps
      // are taken because a timer armed in reaction to one advance needs a later one to expire.
      for (int i = 0; i < 3; ++i) manual_clock_->advance(2h);
    }
    // Waits for the detached session coroutine, which holds a raw pointer to manual_clock_, so
    // nothing on the workers still uses the clock when the members are destroyed.
    workers_.join();
  }

  // Launches one session and keeps the test's ends of its two channels. Fields of params that are
  // empty get defaults that point at the fake service. A test may call it repeatedly: each call
  // replaces input_ and events_, so the earlier session should have been seen to end first.
  void start(SessionInfo info, TranslationParams params = {}) {
    auto [in_tx, in_rx] = core::make_unbounded_channel<SessionInput>();
    auto [ev_tx, ev_rx] = core::make_unbounded_channel<StreamEvent>();
    input_ = std::move(in_tx);
    events_ = std::move(ev_rx);
    if (params.base_url.empty()) params.base_url = service_.base_url();
    if (!params.credential) params.credential = std::make_shared<test::ScriptedCredential>("test-key", "test-key");
    StreamSessionContext context;
    // workers_ has two threads, so the strand is what keeps handlers of one session from running
    // at the same time.
    context.connection.executor = boost::asio::make_strand(workers_);
    context.client = client_;
    context.pool = blocking_.get_executor();
    if (manual_clock_) {
      // The clock and settings are read here only, so use_manual_clock() has to be called before
      // start().
      context.connection.clock = &*manual_clock_;
      context.connection.settings = settings_;
    }
    // Copied out first because context is moved in the same call below, and the order in which C++
    // evaluates function arguments is not fixed.
    auto executor = context.connection.executor;
    boost::asio::co_spawn(executor,
                          stream_session_task(std::move(context), std::move(info), std::move(params),
                                              std::move(in_rx), std::move(ev_tx)),
                          boost::asio::detached);
  }

  SessionInfo session_info(const FakeTranslationService::Session& s) {
    return SessionInfo{s.id, service_.stream_url(s.id), s.client_secret, s.expires_at, s.status, s.end_reason};
  }

  // Frames that carry their index in every sample.
  void send_frames(int from, int to) {
    // The range is half open: send_frames(5, 8) sends frames 5, 6 and 7. The index in the samples
    // lets a test recognise a frame after the session has given it another sequence number.
    for (int i = from; i < to; ++i) {
      session_input::Audio audio;
      audio.samples.fill(static_cast<std::int16_t>(i));
      // ASSERT in a helper leaves only the helper; the calling test goes on after the failure is
      // recorded.
      ASSERT_TRUE(input_.try_send(std::move(audio)));
    }
  }
  void send_control(ControlWord word) { ASSERT_TRUE(input_.try_send(session_input::Control{word})); }

  // Events up to and including the first of type E (or the end of the channel).
  template <typename E>
  std::vector<StreamEvent> events_until() {
    // Events are consumed as they are collected, so a second call starts after the last event
    // returned by the first. The tests use this to split a run into phases. The 20 s limit is real
    // time and applies to each event, not to the whole wait.
    std::vector<StreamEvent> out;
    while (true) {
      auto e = events_.recv_for(20s);
      if (!e) {
        // ADD_FAILURE is used because ASSERT macros cannot return from a function that yields a
        // value. The caller gets what arrived so far, which may be empty, so tests that index into
        // the result depend on the event having come.
        ADD_FAILURE() << "no " << stream_event_name(StreamEvent(E{}).index()) << " event: " << core::to_string(e.error());
        return out;
      }
      if (probe_verdict(*e)) continue;
      out.push_back(std::move(*e));
      if (std::holds_alternative<E>(out.back())) return out;
    }
  }

  // Probe verdicts come with real time (every 2 s): left out here.
  static bool probe_verdict(const StreamEvent& e) {
    // Only signals other than kConnectionUp are filtered. The connection-up signal follows from
    // the connection itself, so it stays in the lists the tests compare.
    auto* signal = std::get_if<stream_event::NetworkSignal>(&e);
    return signal && signal->value != kConnectionUp;
  }

  static std::vector<std::string> tags(const std::vector<StreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (!probe_verdict(e)) out.push_back(stream_event_name(e.index()));
    }
    return out;
  }

  // The task has ended: the event channel closes with nothing more in it.
  void expect_ended() {
    auto e = events_.recv_for(20s);
    while (e && probe_verdict(*e)) e = events_.recv_for(20s);
    // A received event fails here by name. Without one, the next check tells a closed channel from
    // a wait that merely timed out.
    ASSERT_FALSE(e) << "unexpected " << stream_event_name(e->index());
    EXPECT_EQ(e.error(), core::ChannelError::closed);
  }

  // Connections are counted from 1: the first stream is 1 and the one made by a resume is 2.
  std::vector<std::uint64_t> sequences(std::size_t connection) {
    std::vector<std::uint64_t> out;
    for (const auto& f : service_.frames(connection)) out.push_back(f.sequence);
    return out;
  }

  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  // Second-scale timers on a clock that moves only when told; the
  // connections' own probes and silence limit then never fire by themselves.
  void use_manual_clock() {
    // Must run before start(). Time then passes for the session only through advance(), so tests
    // can cross long deadlines at once, while the waits in the helpers still use real time.
    manual_clock_.emplace();
    settings_.inactivity = std::chrono::hours(1);
    settings_.probes.interval = std::chrono::hours(1);
    // Long enough for a loaded machine's first connect (a retry would wait
    // on the manual clock).
    settings_.attempt_timeout = 10s;
  }

  // Empty means the session runs on its default clock and settings_ is ignored.
  std::optional<core::ManualClock> manual_clock_;
  StreamConnectionSettings settings_;
  FakeTranslationService service_;
  boost::asio::thread_pool workers_{2};
  // Handed to the session as its separate pool, so work placed there does not occupy the two
  // threads that run the stream.
  boost::asio::thread_pool blocking_{2};
  std::shared_ptr<const net::HttpClient> client_ = std::make_shared<net::HttpClient>();
  core::Sender<SessionInput> input_;
  core::Receiver<StreamEvent> events_;
};

TEST_F(StreamSessionTest, FinishEndsWithEndedThenStreamClosed) {
  start(session_info(service_.add_session()));
  send_frames(0, 10);
  send_control(ControlWord::finish);
  auto events = events_until<stream_event::StreamClosed>();
  EXPECT_EQ(tags(events), (std::vector<std::string>{"NetworkSignal", "Ready", "Ended", "StreamClosed"}));
  EXPECT_EQ(std::get<stream_event::NetworkSignal>(events[0]).value, kConnectionUp);
  EXPECT_EQ(std::get<message::Ended>(events[2]).reason, "finished");
  EXPECT_EQ(std::get<stream_event::StreamClosed>(events[3]).close_code, 1000);
  expect_ended();
  EXPECT_EQ(sequences(1), range(0, 10));
  // Frames hold 480 samples, so index 479 is the last one; frame 7 must arrive filled with 7 to
  // its end.
  EXPECT_EQ(service_.frames(1)[7].samples[479], 7);
  EXPECT_EQ(service_.texts(1), std::vector<std::string>{R"({"type":"finish"})"});
}

TEST_F(StreamSessionTest, FramesBeforeTheFirstConnectionAreRenumberedFromZero) {
  service_.hold_upgrades(true);
  start(session_info(service_.add_session()));
  send_frames(0, 520);
  send_control(ControlWord::finish);
  // The task has taken all input while the connection waits.
  ASSERT_TRUE(testing::eventually([&] { return input_.size() == 0; }, 20s));
  // Released only after the input queue is empty. Of the 520 frames the ring keeps 500 and drops
  // the oldest 20, so captured frame 20 leaves as sequence 0 and frame 519 as sequence 499.
  // Opening the gate earlier could let frames go out before the ring overflows, and the count of
  // 20 would no longer hold.
  service_.hold_upgrades(false);
  auto events = events_until<stream_event::StreamClosed>();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<stream_event::FramesDropped>(events[0]).count, 20u);
  auto frames = service_.frames(1);
  EXPECT_EQ(sequences(1), range(0, 500));
  ASSERT_EQ(frames.size(), 500u);
  EXPECT_EQ(frames[0].samples[0], 20) << "the oldest frame the ring kept goes first, as sequence 0";
  EXPECT_EQ(frames[0].sample_offset, 0u);
  EXPECT_EQ(frames[499].samples[0], 519);
  EXPECT_EQ(frames[499].sample_offset, 499u * 480);
  EXPECT_EQ(service_.texts(1), std::vector<std::string>{R"({"type":"finish"})"}) << "the word follows the replay";
}

TEST_F(StreamSessionTest, FailureCodesOfTheConnectionInUse) {
  struct Case {
    const char* name;
    std::vector<testing::WsStep> after_ready;
    const char* code;
  } cases[] = {
      {"close 4003", {step::Close{4003}}, "closed_4003"},
      {"close 1001", {step::Close{1001}}, "connection_lost"},
      {"close without a code", {step::Close{std::nullopt}}, "connection_lost"},
      {"TCP drop", {step::DropTcp{}}, "connection_lost"},
      {"close 4401 before any resume", {step::Close{4401}}, "client_secret_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted end comes only after all three frames have arrived, so every case fails on a
    // connection that was ready and in use.
    std::vector<testing::WsStep> steps{step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"},
                                       step::WaitMessages{3}};
    steps.insert(steps.end(), c.after_ready.begin(), c.after_ready.end());
    service_.script_next_connection(steps);
    start(session_info(service_.add_session()));
    send_frames(0, 3);
    auto events = events_until<stream_event::Failed>();
    // Guards the size() - 2 index below, which would wrap around with fewer than two events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::get<stream_event::Failed>(events.back()).code, c.code);
    EXPECT_TRUE(std::holds_alternative<UnsentFrames>(events[events.size() - 2])) << "unsent frames come first";
    expect_ended();
  }
}

TEST_F(StreamSessionTest, FinishTimeoutRunsFromTheFirstControlWordPastEnded) {
  use_manual_clock();
  // The three messages are the one frame, "finish" and "cancel", so "ended" is sent only after
  // both control words. Hold then keeps the socket open, which leaves the deadline as the only way
  // for the session to end.
  service_.script_next_connection({step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"},
                                   step::WaitMessages{3},
                                   step::SendText{R"({"type":"ended","reason":"finished"})"}, step::Hold{}});
  start(session_info(service_.add_session()));
  send_frames(0, 1);
  events_until<message::Ready>();
  send_control(ControlWord::finish);
  // The deadline is set once the word has gone out.
  ASSERT_TRUE(testing::eventually([&] { return service_.texts(1).size() == 1; }, 20s));
  manual_clock_->advance(10s);
  send_control(ControlWord::cancel);  // does not move the deadline
  auto events = events_until<message::Ended>();
  EXPECT_EQ(tags(events), std::vector<std::string>{"Ended"});
  EXPECT_EQ(service_.texts(1), (std::vector<std::string>{R"({"type":"finish"})", R"({"type":"cancel"})"}));
  // With the 10 s before the cancel, the two steps bring the clock to 40 s after "finish" but only
  // 30 s after "cancel". A deadline restarted by the second word would not be reached, and neither
  // would one cleared by "ended".
  manual_clock_->advance(29'999ms);
  manual_clock_->advance(1ms);
  events = events_until<stream_event::Failed>();
  EXPECT_EQ(tags(events), std::vector<std::string>{"Failed"});
  EXPECT_EQ(std::get<stream_event::Failed>(events.back()).code, "finish_timeout");
  expect_ended();
}

TEST_F(StreamSessionTest, NoClientSecretFailsBeforeConnecting) {
  auto info = session_info(service_.add_session());
  info.client_secret.reset();
  start(info);
  auto events = events_until<stream_event::Failed>();
  EXPECT_EQ(tags(events), std::vector<std::string>{"Failed"});
  EXPECT_EQ(std::get<stream_event::Failed>(events.back()).code, "client_secret_invalid");
  expect_ended();
  // The missing secret is noticed before any socket is opened, and no UnsentFrames event precedes
  // the failure.
  EXPECT_EQ(service_.server().tcp_connections(), 0u);
}

TEST_F(StreamSessionTest, FirstConnectionNeverMadeIsConnectFailedWithEveryFrame) {
  auto info = session_info(service_.add_session());
  info.expires_at = 0;  // expired: the shortest connect deadline, 5 s
  TranslationParams params;
  // The substitution sends the stream to a port nobody listens on.
  const std::string authority = info.stream_url.substr(5, info.stream_url.find('/', 5) - 5);
  params.stream_url_substitution = std::pair{authority, std::string("127.0.0.1:1")};
  start(info, params);
  send_frames(0, 7);
  auto events = events_until<stream_event::Failed>();
  EXPECT_EQ(tags(events), (std::vector<std::string>{"UnsentFrames", "Failed"}));
  const auto& unsent = std::get<UnsentFrames>(events[0]);
  EXPECT_EQ(unsent.frames.size(), 7u);
  EXPECT_EQ(unsent.lost, 0u);
  EXPECT_EQ(unsent.frames[6][0], 6);
  EXPECT_EQ(std::get<stream_event::Failed>(events[1]).code, "connect_failed");
  expect_ended();
  EXPECT_EQ(service_.server().tcp_connections(), 0u);
}

TEST_F(StreamSessionTest, ResumeReplaysFromTheServicesNextSequence) {
  auto session = service_.add_session();
  const std::string token = service_.add_resume_token(session.id);
  // Only the first connection is scripted. It takes frames 0 to 4 and then asks for a resume from
  // 3, so 3 and 4 are sent a second time on the new connection, followed by 5, 6 and 7.
  service_.script_next_connection(reconnect_after(5, token, 3));
  start(session_info(session));
  send_frames(0, 5);
  auto first = events_until<stream_event::Reconnecting>();
  EXPECT_EQ(tags(first), (std::vector<std::string>{"NetworkSignal", "Ready", "Reconnecting"}));
  send_frames(5, 8);
  send_control(ControlWord::finish);
  auto rest = events_until<stream_event::StreamClosed>();
  EXPECT_EQ(tags(rest), (std::vector<std::string>{"NetworkSignal", "Resumed", "Ready", "Ended", "StreamClosed"}));
  expect_ended();
  EXPECT_EQ(sequences(1), range(0, 5));
  EXPECT_EQ(sequences(2), range(3, 8)) << "the replay from 3, then what came while resuming, in order";
  EXPECT_EQ(service_.texts(2), std::vector<std::string>{R"({"type":"finish"})"});
  auto upgrades = service_.upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  // The resume token travels in the WebSocket subprotocol header of the second upgrade.
  EXPECT_NE(upgrades[1].header("sec-websocket-protocol")->find(token), std::string::npos);
}

TEST_F(StreamSessionTest, ResumeNotMadeWithinThirtySecondsIsResumeFailed) {
  use_manual_clock();
  auto session = service_.add_session();
  const std::string token = service_.add_resume_token(session.id);
  service_.script_next_connection(reconnect_after(4, token, 2));
  // Every attempt of the resume is refused at once.
  for (int i = 0; i < 3; ++i) service_.script_next_connection({step::Reject{503}});
  start(session_info(session));
  events_until<message::Ready>();
  send_frames(0, 4);
  events_until<stream_event::Reconnecting>();
  send_frames(4, 6);
  // Once the first attempt has been refused, the resume's deadline is set;
  // 30 s later no attempt may start.
  ASSERT_TRUE(testing::eventually([&] { return service_.upgrades().size() == 2; }, 20s));
  // Two upgrades are the original connection and the first refused attempt. Advancing before that
  // refusal could move the clock before the deadline exists, and the deadline would then lie 30 s
  // further on.
  manual_clock_->advance(30s);
  auto events = events_until<stream_event::Failed>();
  EXPECT_EQ(tags(events), (std::vector<std::string>{"UnsentFrames", "Failed"}));
  EXPECT_EQ(std::get<stream_event::Failed>(events.back()).code, "resume_failed");
  const auto& unsent = std::get<UnsentFrames>(events[0]);
  ASSERT_EQ(unsent.frames.size(), 4u) << "from the service's next sequence on, with what came while resuming";
  EXPECT_EQ(unsent.frames[0][0], 2);
  EXPECT_EQ(unsent.frames[3][0], 5);
  // All six frames were taken from the input, though only four come back: frames 0 and 1 lie
  // before the service's next sequence of 2 and count as delivered.
  EXPECT_EQ(unsent.inputs_taken, 6u);
  expect_ended();
}

TEST_F(StreamSessionTest, RefusedResumeRereadsTheSession) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> end_reason;
    const char* code;
  } cases[] = {
      {"still active", "active", std::nullopt, "resume_token_invalid"},
      {"ended with a reason", "ended", "runtime_timeout", "runtime_timeout"},
      {"ended without a reason", "ended", std::nullopt, "resume_expired"},
  };
  // The refusal is the same in each case, as "rt_unknown" was never registered. The code comes
  // from the record read afterwards: an active session blames the token, an ended one passes on
  // its end reason, and an ended one without a reason gives "resume_expired".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's record says how the session ended from the start: the
    // refused resume and the re-read follow the reconnect at once, so a
    // record changed only after the test sees Reconnecting may come too late.
    auto session = service_.add_session();
    // session is a local copy; set_session() writes the changed record back before the stream
    // starts.
    session.status = c.status;
    session.end_reason = c.end_reason;
    service_.set_session(session);
    service_.script_next_connection({step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"},
                                     step::SendText{R"({"type":"reconnect","resume_token":"rt_unknown",)"
                                                    R"("next_sequence":0})"},
                                     step::Hold{}});
    start(session_info(session));
    events_until<stream_event::Reconnecting>();
    auto events = events_until<stream_event::Failed>();
    EXPECT_EQ(std::get<stream_event::Failed>(events.back()).code, c.code);
    expect_ended();
  }
}

TEST_F(StreamSessionTest, SpeechOnlyMovesForward) {
  std::vector<testing::WsStep> steps{step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"}};
  // Of the sequences 5, 5, 4, 6 the duplicate and the older frame are dropped, which leaves
  // samples 50 and 60.
  for (int seq : {5, 5, 4, 6}) {
    steps.push_back(step::SendBinary{FakeTranslationService::speech_frame(seq, static_cast<std::int16_t>(seq * 10))});
  }
  // Neither the undersized binary frame nor the text that is not JSON further down may produce an
  // event or end the session; the transcript between them must still arrive.
  steps.push_back(step::SendBinary{"short"});
  steps.push_back(step::SendText{R"({"type":"transcript.translated","item_id":"u1","text":"Hallo","final":true})"});
  steps.push_back(step::SendText{"not json"});
  // Even a normal close code is a lost connection when no "ended" message came before it.
  steps.push_back(step::Close{1000});
  service_.script_next_connection(steps);
  start(session_info(service_.add_session()));
  auto events = events_until<stream_event::Failed>();
  std::vector<std::int16_t> speech;
  for (const auto& e : events) {
    if (auto* s = std::get_if<stream_event::Speech>(&e)) speech.push_back(s->samples[0]);
  }
  EXPECT_EQ(speech, (std::vector<std::int16_t>{50, 60}));
  EXPECT_EQ(tags(events), (std::vector<std::string>{"NetworkSignal", "Ready", "Speech", "Speech", "Transcript",
                                                    "UnsentFrames", "Failed"}));
  EXPECT_EQ(std::get<message::Transcript>(events[4]), (message::Transcript{"u1", "Hallo", true, true}));
  EXPECT_EQ(std::get<stream_event::Failed>(events.back()).code, "connection_lost");
}

TEST_F(StreamSessionTest, InputClosedWhileConnectedCancelsSilently) {
  start(session_info(service_.add_session()));
  send_frames(0, 2);
  // Takes the connection-up signal and Ready out of the channel, so expect_ended() below fails on
  // anything the session reports after its input closes.
  events_until<message::Ready>();
  // Dropping the sender means nobody wants the result any more: the session sends "cancel" by
  // itself and closes the event channel without Ended, StreamClosed or Failed.
  input_.reset();
  expect_ended();
  // The cancel text reaches the service before the connection goes.
  EXPECT_TRUE(testing::eventually([&] { return !service_.texts(1).empty(); }, 20s));
  EXPECT_EQ(service_.texts(1), std::vector<std::string>{R"({"type":"cancel"})"});
}

}  // namespace
}  // namespace omvi::translation
