// The translation task against the local fake translation service over real
// loopback sockets, on a manual clock: creation failures, the restart
// ladder, the stale rule, stop words across restarts, the drain and the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "tests/integration/translation/test_credential.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "translation/error_codes.h"
#include "translation/translation_task.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranslationService;
namespace step = testing::ws_step;
namespace ev = translation_event;

const char* translation_event_name(std::size_t index) {
  static const char* names[] = {"Connecting", "Signal",     "Live",        "Reconnecting", "Transcript", "Audio",
                                "Discontinuity", "FramesLost", "GapPossible", "Resuming", "MinutesLow", "Ended"};
  return names[index];
}

std::vector<testing::WsStep> ready_then(std::vector<testing::WsStep> after) {
  std::vector<testing::WsStep> steps{step::Accept{"ulmar-translation"}, step::SendText{R"({"type":"ready"})"}};
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}

class TranslationTaskTest : public ::testing::Test {
 protected:
  TranslationTaskTest() {
    options_.clock = &clock_;
    // Second-scale connection timers never fire by themselves on the
    // manual clock.
    options_.connection.inactivity = 1h;
    options_.connection.probes.interval = 1h;
    options_.connection.attempt_timeout = 10s;
  }

  ~TranslationTaskTest() override {
    link_ = {};
    // Connections end once the session is gone, after their drain limit at
    // the latest.
    for (int i = 0; i < 3; ++i) clock_.advance(2h);
    runtime_.shutdown(5s);
  }

  void start(TranslationParams params = {}) {
    if (params.base_url.empty()) params.base_url = service_.base_url();
    if (params.target_language.empty()) params.target_language = "de";
    if (!params.credential) params.credential = credential_;
    link_ = start_translation_task(runtime_, std::move(params), options_);
  }

  void send_frames(int from, int to) {
    for (int i = from; i < to; ++i) {
      LinkFrame frame;
      frame.fill(static_cast<std::int16_t>(i));
      ASSERT_TRUE(link_.audio.try_send(frame));
    }
  }

  // The next event that is not a probe verdict (the first probe of a
  // connection is not on the manual clock).
  std::optional<TranslationEvent> next_event() {
    while (true) {
      auto e = link_.events.recv_for(20s);
      if (!e) return std::nullopt;
      // A connection's first probe goes out as it comes up.
      auto* signal = std::get_if<ev::Signal>(&*e);
      if (signal && signal->code < kConnectionUp) continue;
      return std::move(*e);
    }
  }

  // Events up to and including the first of type E.
  template <typename E>
  std::vector<TranslationEvent> events_until() {
    std::vector<TranslationEvent> out;
    while (true) {
      auto e = next_event();
      if (!e) {
        ADD_FAILURE() << "no " << translation_event_name(TranslationEvent(E{}).index()) << " event";
        return out;
      }
      out.push_back(std::move(*e));
      if (std::holds_alternative<E>(out.back())) return out;
    }
  }

  static std::vector<std::string> tags(const std::vector<TranslationEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(translation_event_name(e.index()));
    return out;
  }

  // The link has ended: nothing follows.
  void expect_closed() {
    auto e = link_.events.recv_for(20s);
    ASSERT_FALSE(e) << "unexpected " << translation_event_name(e->index());
    EXPECT_EQ(e.error(), core::ChannelError::closed);
  }

  // Moves the clock by `d` once exactly `sleepers` timers wait on it (the
  // task's, and those of the connections and sessions alive then).
  void advance_when_waiting(core::Clock::duration d, std::size_t sleepers = 1) {
    ASSERT_TRUE(testing::eventually([&] { return clock_.waiters() == sleepers; }, 20s))
        << clock_.waiters() << " sleepers";
    clock_.advance(d);
  }

  // Moves the clock by `d` once the task's first restart wait (1 s from now)
  // is the only sleeper. The session that has just ended may still hold a
  // timer for a moment after its Reconnecting: moving the clock then would
  // pass that one, and the restart wait, registered after it, would never end.
  void advance_past_first_restart_wait(core::Clock::duration d) {
    const auto restart_at = clock_.now() + 1s;
    ASSERT_TRUE(testing::eventually(
        [&] { return clock_.waiters() == 1 && clock_.waiters_until(restart_at) == 1; }, 20s))
        << clock_.waiters() << " sleepers, " << clock_.waiters_until(restart_at) << " of them the restart wait";
    clock_.advance(d);
  }

  std::vector<std::int16_t> indices(std::size_t connection) {
    std::vector<std::int16_t> out;
    for (const auto& f : service_.frames(connection)) out.push_back(f.samples[0]);
    return out;
  }

  static std::vector<std::int16_t> range(int from, int to) {
    std::vector<std::int16_t> out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<std::int16_t>(i));
    return out;
  }

  core::ManualClock clock_;
  TranslationTaskOptions options_;
  FakeTranslationService service_;
  testing::CapturingLogSink log_;
  core::Runtime runtime_{log_, {.num_workers = 2, .num_blocking = 2, .name = "omvi-test"}};
  std::shared_ptr<test::ScriptedCredential> credential_ = std::make_shared<test::ScriptedCredential>("test-key", "test-key");
  TranslationLink link_;
};

TEST_F(TranslationTaskTest, FinishAfterTheInputEndsNormally) {
  start();
  send_frames(0, 12);
  ASSERT_TRUE(link_.control.try_send(kLinkFinish));
  auto events = events_until<ev::Ended>();
  EXPECT_EQ(tags(events), (std::vector<std::string>{"Connecting", "Signal", "Live", "Ended"}));
  EXPECT_EQ(std::get<ev::Signal>(events[1]).code, kConnectionUp) << "the stream's byte, unchanged";
  EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
  expect_closed();
  EXPECT_EQ(indices(1), range(0, 12)) << "frames queued before the finish go first";
  EXPECT_EQ(service_.texts(1), std::vector<std::string>{R"({"type":"finish"})"});
}

TEST_F(TranslationTaskTest, FinishBeforeAnyFrameStillMakesASession) {
  start();
  ASSERT_TRUE(link_.control.try_send(kLinkFinish));
  auto events = events_until<ev::Ended>();
  EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
  EXPECT_TRUE(service_.frames(1).empty());
  EXPECT_EQ(service_.texts(1), std::vector<std::string>{R"({"type":"finish"})"});
}

TEST_F(TranslationTaskTest, DroppedAudioSenderFinishesOrCancels) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> waiting;
    const char* text;
  } cases[] = {
      {"nothing waits", std::nullopt, R"({"type":"finish"})"},
      {"a cancel waits", kLinkCancel, R"({"type":"cancel"})"},
  };
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ++connection;
    events_until<ev::Live>();
    send_frames(0, 3);
    if (c.waiting) {
      ASSERT_TRUE(link_.control.try_send(*c.waiting));
    }
    link_.audio.reset();
    auto events = events_until<ev::Ended>();
    EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
    EXPECT_EQ(service_.texts(connection), std::vector<std::string>{c.text});
  }
}

TEST_F(TranslationTaskTest, CreationErrorsThatEndTheLink) {
  struct Case {
    const char* name;
    testing::HttpReply reply;
    const char* code;
  } cases[] = {
      {"key refused", {401, {}, R"({"error":{"type":"authentication_error","code":"key_invalid","message":"no"}})"},
       "key_invalid"},
      {"no minutes", {402, {}, R"({"error":{"type":"billing_error","code":"balance_exhausted","message":"no"}})"},
       "balance_exhausted"},
      {"misshaped answer", {200, {}, R"({"id":7})"}, "bad_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.queue_create_reply(c.reply);
    if (c.reply.status == 401) service_.queue_create_reply(c.reply);  // the retry with a refreshed token
    start();
    auto events = events_until<ev::Ended>();
    EXPECT_EQ(tags(events), (std::vector<std::string>{"Connecting", "Ended"}));
    EXPECT_EQ(std::get<ev::Ended>(events.back()), (ev::Ended{error_message(c.code, "de"), c.code}));
    expect_closed();
  }
}

TEST_F(TranslationTaskTest, ConversationBecomesTranscriptsAndSpeech) {
  service_.set_conversation(FakeTranslationService::Conversation{5, 5});
  start();
  events_until<ev::Live>();
  auto say = [&](int frames, std::int16_t value) {
    LinkFrame frame;
    frame.fill(value);
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(link_.audio.try_send(frame));
  };
  say(5, 900);
  say(5, 0);
  std::vector<ev::Transcript> transcripts;
  std::vector<std::int16_t> speech;
  auto take = [&](const std::vector<TranslationEvent>& events) {
    for (const auto& e : events) {
      if (auto* t = std::get_if<ev::Transcript>(&e)) transcripts.push_back(*t);
      if (auto* a = std::get_if<ev::Audio>(&e)) speech.insert(speech.end(), a->samples.begin(), a->samples.end());
    }
  };
  while (speech.size() < FakeTranslationService::kSpeechFrames * 480u) take(events_until<ev::Audio>());
  EXPECT_EQ(transcripts, (std::vector<ev::Transcript>{
                             {false, "Quelle 1", "g1-u1", ""},
                             {false, "Quelle 1", "g1-u1", "Source 1"},
                             {false, "Quelle 1.", "g1-u1", "Source 1"},
                             {true, "Quelle 1.", "g1-u1", "Source 1."},
                         }));
  // The tone, sample for sample as the service sent it.
  auto tone = FakeTranslationService::tone_frame(2);
  EXPECT_EQ(speech[2 * 480 + 7], static_cast<std::int16_t>(static_cast<std::uint8_t>(tone[16 + 14]) |
                                                            (static_cast<std::uint8_t>(tone[17 + 14]) << 8)));
  // Speech still open at the finish is answered before the end.
  transcripts.clear();
  say(6, -900);
  ASSERT_TRUE(link_.control.try_send(kLinkFinish));
  auto events = events_until<ev::Ended>();
  take(events);
  EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
  ASSERT_EQ(transcripts.size(), 4u);
  EXPECT_EQ(transcripts.back(), (ev::Transcript{true, "Quelle 2.", "g1-u2", "Source 2."}));
}

TEST_F(TranslationTaskTest, UnusableServiceAddressEndsTheLinkAtOnce) {
  struct Case {
    const char* base_url;
    const char* code;
  } cases[] = {
      // A token never travels in clear, and retrying would not help.
      {"http://translate.example.com", "insecure_url"},
      {"ftp://127.0.0.1/", "bad_url"},
      {"not a url", "bad_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    TranslationParams params;
    params.base_url = c.base_url;
    start(params);
    auto events = events_until<ev::Ended>();
    EXPECT_EQ(tags(events), (std::vector<std::string>{"Connecting", "Ended"}));
    EXPECT_EQ(std::get<ev::Ended>(events.back()), (ev::Ended{error_message(c.code, "de"), c.code}));
    expect_closed();
  }
  EXPECT_TRUE(service_.server().requests().empty());
}

TEST_F(TranslationTaskTest, SessionEndsThatEndTheLink) {
  struct Case {
    const char* name;
    std::vector<testing::WsStep> after_finish;
    ev::Ended ended;
  } cases[] = {
      {"finished", {step::SendText{R"({"type":"ended","reason":"finished"})"}, step::Close{1000}}, {}},
      {"ended by the account's owner", {step::SendText{R"({"type":"ended","reason":"ended_by_api"})"}, step::Close{1000}},
       {}},
      {"an error's code counts over the end reason",
       {step::SendText{R"({"type":"error","error":{"code":"frame_invalid","message":"bad frame"}})"},
        step::SendText{R"({"type":"ended","reason":"finished"})"}, step::Close{1000}},
       {error_message("frame_invalid", "de"), "frame_invalid"}},
      {"closed with a code after the finish", {step::Close{4003}},
       {error_message("closed_4003", "de"), "closed_4003"}},
      {"connection lost after the finish is not restarted", {step::DropTcp{}},
       {error_message("connection_lost", "de"), "connection_lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script_next_connection(ready_then([&] {
      std::vector<testing::WsStep> steps{step::WaitMessages{3}};
      steps.insert(steps.end(), c.after_finish.begin(), c.after_finish.end());
      return steps;
    }()));
    start();
    send_frames(0, 2);
    ASSERT_TRUE(link_.control.try_send(kLinkFinish));
    auto events = events_until<ev::Ended>();
    EXPECT_EQ(std::get<ev::Ended>(events.back()), c.ended);
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::Reconnecting>(e));
    expect_closed();
  }
}

TEST_F(TranslationTaskTest, DrainPlaysTheLastSpeechThenEndsAfterFiveSeconds) {
  service_.script_next_connection(ready_then({step::WaitMessages{1},
                                              step::SendText{R"({"type":"ended","reason":"finished"})"},
                                              step::SendBinary{FakeTranslationService::speech_frame(0, 77)},
                                              step::Hold{}}));
  start();
  events_until<ev::Live>();
  const auto t0 = clock_.now();
  ASSERT_TRUE(link_.control.try_send(kLinkFinish));
  auto events = events_until<ev::Audio>();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<ev::Audio>(events.back()).samples[0], 77);
  // The session's 40 s finish deadline and the 5 s drain, beside the
  // connection's own timers.
  for (auto d : {4999ms, 1ms}) {
    ASSERT_TRUE(testing::eventually(
        [&] { return clock_.waiters_until(t0 + 40s) == 1 && clock_.waiters_until(t0 + 5s) == 1; }, 20s));
    clock_.advance(d);
  }
  events = events_until<ev::Ended>();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(tags(events), std::vector<std::string>{"Ended"});
  EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
  expect_closed();
}

TEST_F(TranslationTaskTest, LostConnectionIsReplacedWithItsUnsentFrames) {
  service_.script_next_connection(ready_then({step::WaitMessages{5}, step::DropTcp{}}));
  start();
  send_frames(0, 10);
  auto events = events_until<ev::Reconnecting>();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Signal>(events[events.size() - 2]).code, kSignalReplacing);
  EXPECT_EQ(std::get<ev::Reconnecting>(events.back()).message, reconnecting_message("connection_lost", "de"));
  send_frames(10, 15);  // queued on the link while the task waits
  advance_past_first_restart_wait(1s);
  events = events_until<ev::Live>();
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::FramesLost>(e));
  ASSERT_TRUE(link_.control.try_send(kLinkFinish));
  events = events_until<ev::Ended>();
  EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
  // Every frame reached one of the two service sessions, in order in each.
  auto first = indices(1);
  auto second = indices(2);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), 14);
  EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
  std::vector<std::int16_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (int i = 0; i < 15; ++i) EXPECT_NE(std::find(all.begin(), all.end(), i), all.end()) << "frame " << i;
  EXPECT_EQ(service_.frames(2).front().sequence, 0u) << "the new service session counts from 0";
}

TEST_F(TranslationTaskTest, InputOlderThanThreeSecondsIsDroppedAtTheReplacement) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after_drop;
    bool stale;
  } cases[] = {{"2.9 s", 2900ms, false}, {"3.0 s", 3000ms, false}, {"3.1 s", 3100ms, true}};
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script_next_connection(ready_then({step::WaitMessages{3}, step::Close{1001}}));
    start();
    connection += 2;
    send_frames(0, 3);
    events_until<ev::Reconnecting>();
    send_frames(3, 5);
    advance_past_first_restart_wait(c.after_drop);  // the 1 s restart wait ends late
    auto events = events_until<ev::Live>();
    bool lost = false;
    for (const auto& e : events) lost = lost || std::holds_alternative<ev::FramesLost>(e);
    EXPECT_EQ(lost, c.stale);
    send_frames(5, 6);
    ASSERT_TRUE(link_.control.try_send(kLinkFinish));
    events_until<ev::Ended>();
    auto second = indices(connection);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), 5);
    if (c.stale) {
      EXPECT_EQ(second, std::vector<std::int16_t>{5}) << "only what came after the replacement";
    } else {
      EXPECT_EQ(second.size() >= 3 ? std::vector<std::int16_t>(second.end() - 3, second.end())
                                   : std::vector<std::int16_t>{},
                (std::vector<std::int16_t>{3, 4, 5}));
    }
    link_ = {};
  }
}

TEST_F(TranslationTaskTest, StopWordsDuringARestartWait) {
  struct Case {
    const char* name;
    std::uint8_t byte;
    bool restarts;
  } cases[] = {
      // The file's last seconds are still translated.
      {"finish", kLinkFinish, true},
      {"cancel", kLinkCancel, false},
  };
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script_next_connection(ready_then({step::WaitMessages{2}, step::DropTcp{}}));
    start();
    ++connection;
    send_frames(0, 2);
    events_until<ev::Reconnecting>();
    send_frames(2, 4);
    ASSERT_TRUE(link_.control.try_send(c.byte));
    if (c.restarts) {
      advance_past_first_restart_wait(1s);
      ++connection;
    }
    auto events = events_until<ev::Ended>();
    EXPECT_EQ(std::get<ev::Ended>(events.back()), ev::Ended{});
    expect_closed();
    if (c.restarts) {
      auto second = indices(connection);
      ASSERT_GE(second.size(), 2u);
      EXPECT_EQ(std::vector<std::int16_t>(second.end() - 2, second.end()), (std::vector<std::int16_t>{2, 3}));
      EXPECT_EQ(service_.texts(connection), std::vector<std::string>{R"({"type":"finish"})"});
    }
    link_ = {};
  }
  EXPECT_EQ(service_.upgrades().size(), connection) << "no session after the cancel";
}

TEST_F(TranslationTaskTest, CreationRetriesKeepTheGeneration) {
  const testing::HttpReply unavailable{
      503, {}, R"({"error":{"type":"api_error","code":"service_unavailable","message":"busy"}})"};
  for (int i = 0; i < 3; ++i) service_.queue_create_reply(unavailable);
  service_.script_next_connection(ready_then(
      {step::SendText{R"({"type":"transcript.translated","item_id":"u1","text":"Hallo","final":true})"},
       step::Hold{}}));
  start();
  advance_when_waiting(500ms);  // the creation's own pauses
  advance_when_waiting(1s);
  auto events = events_until<ev::Reconnecting>();
  EXPECT_EQ(tags(events), (std::vector<std::string>{"Connecting", "Reconnecting"}));
  EXPECT_EQ(std::get<ev::Reconnecting>(events.back()).message, reconnecting_message("service_unavailable", "de"));
  advance_past_first_restart_wait(1s);
  events = events_until<ev::Transcript>();
  EXPECT_EQ(std::get<ev::Transcript>(events.back()), (ev::Transcript{true, std::nullopt, "g1-u1", "Hallo"}));
}

TEST_F(TranslationTaskTest, ReplacedSessionCountsAsTheNextGeneration) {
  service_.script_next_connection(ready_then({step::Close{1001}}));
  service_.script_next_connection(ready_then(
      {step::SendText{R"({"type":"transcript.source","item_id":"u1","text":"Hallo","final":false})"}, step::Hold{}}));
  start();
  events_until<ev::Reconnecting>();
  advance_past_first_restart_wait(1s);
  auto events = events_until<ev::Transcript>();
  EXPECT_EQ(std::get<ev::Transcript>(events.back()), (ev::Transcript{false, "Hallo", "g2-u1", ""}));
}

TEST_F(TranslationTaskTest, DroppedReceiverCancelsTheStreamingSession) {
  start();
  events_until<ev::Live>();
  send_frames(0, 2);
  ASSERT_TRUE(testing::eventually([&] { return service_.frames(1).size() == 2; }, 20s));
  link_.events.reset();
  ASSERT_TRUE(testing::eventually([&] { return !service_.texts(1).empty(); }, 20s));
  EXPECT_EQ(service_.texts(1), std::vector<std::string>{R"({"type":"cancel"})"});
  EXPECT_TRUE(testing::eventually([&] { return runtime_.num_tasks() == 0; }, 20s));
}

TEST_F(TranslationTaskTest, DroppedReceiverWhileCreatingOrWaitingEndsTheTask) {
  struct Case {
    const char* name;
    bool creating;
  } cases[] = {{"creating", true}, {"waiting to restart", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.creating) {
      testing::HttpReply slow{200, {}, "{}"};
      slow.delay = 30s;
      service_.queue_create_reply(slow);
    } else {
      service_.script_next_connection(ready_then({step::Close{1001}}));
    }
    start();
    if (c.creating) {
      ASSERT_TRUE(service_.server().wait_requests(1, 20s));
    } else {
      events_until<ev::Reconnecting>();
    }
    link_.events.reset();
    EXPECT_TRUE(testing::eventually([&] { return runtime_.num_tasks() == 0; }, 20s));
    link_ = {};
  }
}

// The steady path of a frame from the link through the task, the service
// session and its connection to the bytes handed to the socket allocates
// nothing: one frame at a time into a waiting task (a live run), and in
// bursts (a session loop catching up after a stall), each after a warm-up of
// its own (rings grow to the burst, recycled memory fills). The fake
// service's thread and this thread, which stands in for the session loop,
// are left out of the count; the task, the session and the connection run
// on the runtime's two workers, as in the program.
TEST_F(TranslationTaskTest, FramesOnTheirWayToTheServiceAllocateNothing) {
  ASSERT_TRUE(service_.server().run_on_server_thread([] { thread_local omvi::testing::UncountedThread uncounted; }));
  omvi::testing::UncountedThread uncounted;
  start();
  events_until<ev::Live>();
  struct Case {
    const char* name;
    int burst;
    int rounds;
  };
  const Case cases[] = {{"one at a time", 1, 300}, {"bursts of 50", 50, 10}, {"bursts of 500", 500, 2}};
  int sent = 0;
  auto send_rounds = [&](int burst, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      send_frames(sent, sent + burst);
      sent += burst;
      ASSERT_TRUE(testing::eventually([&] { return service_.frames_received() == static_cast<std::size_t>(sent); }))
          << service_.frames_received() << " of " << sent << " frames received";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send_rounds(c.burst, 3);
    omvi::testing::start_counting_allocations();
    send_rounds(c.burst, c.rounds);
    const std::size_t allocations = omvi::testing::stop_counting_allocations();
    // None per frame. A few one-off allocations are let through: with the
    // whole suite running beside it and the machine loaded, one run counted 1
    // over 500 frames (not seen run alone), while a cost per frame gives as
    // many as the frames, and one per burst 300 and 10 in the first two cases.
    const int frames = c.burst * c.rounds;
    EXPECT_LE(allocations, static_cast<std::size_t>(frames / 100))
        << "over " << frames << " frames: " << static_cast<double>(allocations) / frames << " per frame";
  }
  // Every frame arrived once, in order.
  const auto frames = service_.frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(sent));
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].sequence, i);
}

}  // namespace
}  // namespace omvi::translation
