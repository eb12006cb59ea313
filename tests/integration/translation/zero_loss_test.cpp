// No input audio is lost across forced drops: the real translation task,
// stream sessions and connections against the fake service over loopback,
// fed with frames that carry their index, through 100 random drops
// (resumes, TCP drops, stalls and Close 1001).
//
// The task runs on a manual clock that the feeding thread moves 20 ms per
// frame, at most ten times faster than real time. The clock follows the task,
// not the machine: it waits while the task is half a second of frames behind,
// and while a service session is being replaced it moves only up to the end
// of the task's restart wait (a sleep on the clock that the test can see)
// and then stands until the new session is live. A loaded machine therefore
// slows the test down but cannot age the waiting input past the task's 3 s
// stale rule.
//
// The service answers in real time, though, and the client gives up on a
// connection silent for 5 s of its clock: half a second of real time at full
// pace. A service held up that long on a loaded machine makes the client
// replace a session the test did not drop, which counts towards the task's
// restart back-off like a planned drop. A plain drop therefore comes only once
// the session has been live for over 30 s (not 30 s after the last planned
// one), so that its replacement still waits at most kLongestRestart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/runtime.h"
#include "tests/integration/translation/test_credential.h"
#include "tests/services/translation/fake_translation_service.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/eventually.h"
#include "translation/translation_task.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranslationService;
using Drop = FakeTranslationService::DropKind;

constexpr std::uint32_t kFrames = 30'000;  // 10 minutes
constexpr auto kFrameTime = 20ms;
// The clock waits while more frames than this (0.5 s) wait on the link for
// the task.
constexpr std::size_t kLagFrames = 25;
// The longest wait of the task before it replaces a failed session: 1 s after
// a planned drop (each comes over 30 s after the session went live, which
// starts the restart count anew), 2 s should a session fail unplanned within
// 30 s of the previous one going live. A third failure within 30 s would wait
// 4 s, past the 3 s stale rule.
constexpr auto kLongestRestart = 2s;
// Real time the clock may stand still before the test gives up holding it.
constexpr auto kHoldLimit = 60s;
constexpr int kDrops = 100;
constexpr auto kDropSpacing = 5900ms;  // on the fast clock
// A plain drop replaces the service session; the replacement must come
// within 3 s, so the restart count has to have gone back to 1: a plain drop
// comes only once the session has been live for over 30 s.
constexpr auto kPlainDropSpacing = 31s;

LinkFrame indexed_frame(std::uint32_t index) {
  LinkFrame frame{};
  frame[0] = static_cast<std::int16_t>(index & 0xffff);
  frame[1] = static_cast<std::int16_t>(index >> 16);
  return frame;
}

std::uint32_t frame_index(const std::vector<std::int16_t>& samples) {
  return static_cast<std::uint16_t>(samples[0]) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(samples[1])) << 16);
}

TEST(TranslationZeroLoss, EveryFrameReachesTheServiceAcrossOneHundredDrops) {
  core::ManualClock clock;
  FakeTranslationService service;
  testing::CapturingLogSink log;
  core::Runtime runtime(log, {.num_workers = 3, .num_blocking = 2, .name = "omvi-test"});
  TranslationTaskOptions options;
  options.clock = &clock;
  options.log = core::Logger(log, "translation");
  TranslationParams params;
  params.base_url = service.base_url();
  params.target_language = "de";
  params.credential = std::make_shared<test::ScriptedCredential>("test-key", "test-key");
  auto link = start_translation_task(runtime, params, options);

  // What the event reader tells the feeder and the drops: whether a service
  // session is being replaced (from Reconnecting until Live) and where the
  // clock stood when the reader saw the Reconnecting, which is no earlier
  // than the task's own drop time; and where it stood at the last Live, which
  // is no earlier than the task's own start of the session's live time.
  struct Replacing {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::optional<core::Clock::time_point> since;
    core::Clock::time_point live;
  } replacing;
  replacing.live = clock.now();

  // What a failure report shows: the drops and the task's replacements, each
  // with the clock's reading (ms since the start) when it happened or was seen.
  struct History {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    std::string tail(std::size_t n) {
      std::lock_guard lock(mutex);
      std::string out;
      for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
      return out;
    }
  } history;
  const auto start = clock.now();
  auto clock_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(); };

  // The session loop's side: events on one thread, frames on another.
  std::atomic<std::uint64_t> frames_lost{0};
  std::atomic<int> gaps{0};
  std::atomic<bool> ended{false};
  std::optional<translation_event::Ended> end;
  std::thread reader([&] {
    while (auto e = link.events.recv_for(120s)) {
      if (auto* lost = std::get_if<translation_event::FramesLost>(&*e)) {
        frames_lost += lost->count;
        history.add(std::to_string(clock_ms()) + " FramesLost " + std::to_string(lost->count));
      }
      if (std::holds_alternative<translation_event::GapPossible>(*e)) ++gaps;
      if (std::holds_alternative<translation_event::Resuming>(*e)) history.add(std::to_string(clock_ms()) + " Resuming");
      if (std::holds_alternative<translation_event::Live>(*e)) history.add(std::to_string(clock_ms()) + " Live");
      // Probes that went unanswered show a service that fell silent.
      if (auto* signal = std::get_if<translation_event::Signal>(&*e); signal && signal->code >= 1 && signal->code <= 3) {
        const char* names[] = {"", "late", "unanswered", "unsent"};
        history.add(std::to_string(clock_ms()) + " probe " + names[signal->code]);
      }
      if (auto* r = std::get_if<translation_event::Reconnecting>(&*e)) {
        history.add(std::to_string(clock_ms()) + " Reconnecting (" + r->message + ")");
        std::lock_guard lock(replacing.mutex);
        if (!replacing.since) replacing.since = clock.now();
      }
      if (std::holds_alternative<translation_event::Live>(*e)) {
        std::lock_guard lock(replacing.mutex);
        replacing.since.reset();
        replacing.live = clock.now();
      }
      if (auto* done = std::get_if<translation_event::Ended>(&*e)) {
        end = *done;
        break;
      }
    }
    ended = true;
    std::lock_guard lock(replacing.mutex);
    replacing.ended = true;
    replacing.cv.notify_all();
  });
  // The feeder sends each frame when the clock reaches its time, then moves
  // the clock on by one frame when the task allows it, until the task ends
  // (its drain after the finish runs on the clock too).
  std::atomic<std::uint32_t> refused{0};
  std::atomic<int> holds_given_up{0};
  std::thread feeder([&] {
    std::uint32_t next = 0;
    bool finished = false;
    bool held = false;
    auto held_since = std::chrono::steady_clock::now();
    std::unique_lock lock(replacing.mutex);
    while (!replacing.ended) {
      lock.unlock();
      while (next < kFrames && clock.now() >= start + next * kFrameTime) {
        if (!link.audio.try_send(indexed_frame(next))) ++refused;
        ++next;
      }
      if (next == kFrames && !finished) {
        finished = true;
        (void)link.control.send_for(kLinkFinish, 10s);
      }
      lock.lock();
      bool move = false;
      if (!replacing.since) {
        move = link.audio.size() < kLagFrames;
      } else {
        // The clock only ever stands on the 20 ms grid, so the restart wait
        // ends on it too: move while a sleep ends there, before the longest
        // restart wait could have ended.
        for (auto t = clock.now() + kFrameTime; t <= *replacing.since + kLongestRestart && !move; t += kFrameTime) {
          move = clock.waiters_until(t) > 0;
        }
      }
      if (move || (held && std::chrono::steady_clock::now() - held_since > kHoldLimit)) {
        if (!move) ++holds_given_up;
        held = false;
        lock.unlock();
        clock.advance(kFrameTime);
        lock.lock();
      } else if (!held) {
        held = true;
        held_since = std::chrono::steady_clock::now();
      }
      // The pace only keeps the clock from outrunning the service, which
      // answers in real time; no step depends on how long this wait lasts.
      replacing.cv.wait_for(lock, 2ms, [&] { return replacing.ended; });
    }
  });

  // The drops, each once the previous one has been carried out and a new
  // connection is up.
  std::mt19937 random(20261217);
  std::map<Drop, int> counts;
  const Drop plain[] = {Drop::tcp, Drop::stall, Drop::close};
  std::size_t plain_next = 0;
  for (int d = 0; d < kDrops; ++d) {
    const std::size_t connections = service.upgrades().size();
    clock.sleep_until(start + (d + 1) * kDropSpacing);
    const auto now = clock.now();
    Drop kind = Drop::reconnect;
    const auto live = [&] {
      std::lock_guard lock(replacing.mutex);
      return replacing.live;
    }();
    if (now - live >= kPlainDropSpacing && random() % 2 == 0) kind = plain[plain_next++ % 3];
    ++counts[kind];
    const char* kind_names[] = {"resume", "TCP drop", "stall", "close"};
    history.add(std::to_string(clock_ms()) + " drop " + std::to_string(d) + ": " +
                kind_names[static_cast<int>(kind)]);
    service.force_drop({kind, 1001});
    // On a failure the run still goes to its end, so that the threads end.
    if (!testing::eventually(
            [&] { return service.forced_drops_pending() == 0 && service.upgrades().size() > connections; }, 60s)) {
      ADD_FAILURE() << "drop " << d << " was not followed by a new connection (drops pending "
                    << service.forced_drops_pending() << ", clock at " << clock_ms() << " ms with "
                    << clock.waiters() << " sleeps on it)\nlast drops and events (clock ms):\n"
                    << history.tail(40) << "last log lines:\n"
                    << [&] {
                         const auto lines = log.lines();
                         std::string out;
                         for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
                           out += lines[i] + "\n";
                         }
                         return out;
                       }();
      break;
    }
  }
  feeder.join();
  reader.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, translation_event::Ended{}) << end->code.value_or("");

  // Every index reached a service session; each session's sequences run
  // from 0 without a hole.
  std::vector<int> seen(kFrames, 0);
  std::size_t received = 0;
  const auto sessions = service.stream_sessions();
  for (const auto& id : sessions) {
    std::set<std::uint64_t> sequences;
    for (const auto& f : service.session_frames(id)) {
      sequences.insert(f.sequence);
      const std::uint32_t index = frame_index(f.samples);
      ASSERT_LT(index, kFrames);
      ++seen[index];
      ++received;
    }
    if (sequences.empty()) continue;
    EXPECT_EQ(*sequences.begin(), 0u) << id;
    EXPECT_EQ(*sequences.rbegin() + 1, sequences.size()) << id << " has a hole";
  }
  const auto missing = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 0));
  const std::size_t twice = received - (kFrames - missing);
  // Frames sent again per drop: at most those after the last answered probe
  // (2 s of probes), plus a stall's 5 s before the client gives up.
  const std::size_t bound = static_cast<std::size_t>(kDrops - counts[Drop::stall]) * 150 +
                            static_cast<std::size_t>(counts[Drop::stall]) * 400;
  std::cout << "zero loss: " << kFrames << " frames, " << sessions.size() << " service sessions, drops: "
            << counts[Drop::reconnect] << " resumes, " << counts[Drop::tcp] << " TCP drops, " << counts[Drop::stall]
            << " stalls, " << counts[Drop::close] << " closes; lost indices " << missing << ", sent twice " << twice
            << ", refused by the link " << refused << ", FramesLost " << frames_lost << "\n";
  RecordProperty("lost_indices", static_cast<int>(missing));
  RecordProperty("sent_twice", static_cast<int>(twice));
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(holds_given_up, 0) << "the task stayed behind the clock for over " << kHoldLimit.count() << " s";
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(frames_lost, 0u);
  EXPECT_EQ(gaps, 0);
  EXPECT_LE(twice, bound);
  EXPECT_GT(counts[Drop::reconnect], 0);
  EXPECT_GT(counts[Drop::tcp] + counts[Drop::stall] + counts[Drop::close], 0);
  link = {};
  runtime.shutdown(5s);
}

}  // namespace
}  // namespace omvi::translation
