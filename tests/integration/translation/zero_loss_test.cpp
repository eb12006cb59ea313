// No input audio is lost across forced drops: the real translation task,
// stream sessions and connections against the fake service over loopback,
// on a clock ten times faster than real time, fed at real-time pace with
// frames that carry their index, through 100 random drops (resumes, TCP
// drops, stalls and Close 1001).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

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
constexpr int kDrops = 100;
constexpr auto kDropSpacing = 5900ms;  // on the fast clock
// A plain drop replaces the service session; the replacement must come
// within 3 s, so the restart count has to have gone back to 1 (30 s live).
constexpr auto kPlainDropSpacing = 31s;

LinkFrame indexed_frame(std::uint32_t index) {
  LinkFrame frame(480, 0);
  frame[0] = static_cast<std::int16_t>(index & 0xffff);
  frame[1] = static_cast<std::int16_t>(index >> 16);
  return frame;
}

std::uint32_t frame_index(const std::vector<std::int16_t>& samples) {
  return static_cast<std::uint16_t>(samples[0]) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(samples[1])) << 16);
}

TEST(TranslationZeroLoss, EveryFrameReachesTheServiceAcrossOneHundredDrops) {
  core::ScaledClock clock(10.0);
  FakeTranslationService service;
  testing::CapturingLogSink log;
  core::Runtime runtime(log, {.num_workers = 3, .num_blocking = 2, .name = "omvi-test"});
  TranslationTaskOptions options;
  options.clock = &clock;
  TranslationParams params;
  params.base_url = service.base_url();
  params.target_language = "de";
  params.credential = std::make_shared<test::ScriptedCredential>("test-key", "test-key");
  auto link = start_translation_task(runtime, params, options);

  // The session loop's side: events on one thread, frames on another.
  std::atomic<std::uint64_t> frames_lost{0};
  std::atomic<int> gaps{0};
  std::atomic<bool> ended{false};
  std::optional<translation_event::Ended> end;
  std::thread reader([&] {
    while (auto e = link.events.recv_for(120s)) {
      if (auto* lost = std::get_if<translation_event::FramesLost>(&*e)) frames_lost += lost->count;
      if (std::holds_alternative<translation_event::GapPossible>(*e)) ++gaps;
      if (auto* done = std::get_if<translation_event::Ended>(&*e)) {
        end = *done;
        break;
      }
    }
    ended = true;
  });
  std::atomic<std::uint32_t> refused{0};
  const auto start = clock.now();
  std::thread feeder([&] {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      clock.sleep_until(start + i * 20ms);  // real-time pace on the fast clock
      if (!link.audio.try_send(indexed_frame(i))) ++refused;
    }
    (void)link.control.send_for(kLinkFinish, 10s);
  });

  // The drops, each once the previous one has been carried out and a new
  // connection is up.
  std::mt19937 random(20261217);
  std::map<Drop, int> counts;
  std::optional<core::Clock::time_point> last_plain;
  const Drop plain[] = {Drop::tcp, Drop::stall, Drop::close};
  std::size_t plain_next = 0;
  for (int d = 0; d < kDrops; ++d) {
    const std::size_t connections = service.upgrades().size();
    clock.sleep_until(start + (d + 1) * kDropSpacing);
    const auto now = clock.now();
    Drop kind = Drop::reconnect;
    if ((!last_plain || now - *last_plain >= kPlainDropSpacing) && random() % 2 == 0) {
      kind = plain[plain_next++ % 3];
      last_plain = now;
    }
    ++counts[kind];
    service.force_drop({kind, 1001});
    ASSERT_TRUE(testing::eventually(
        [&] { return service.forced_drops_pending() == 0 && service.upgrades().size() > connections; }, 30s))
        << "drop " << d;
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
