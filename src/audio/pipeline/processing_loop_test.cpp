// The processing loop on scripted source events and a manual clock: pairing,
// silence, the echo switch and back-pressure, with no device and no model.
#include "audio/pipeline/processing_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/pipeline/loop_harness.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/eventually.h"

namespace omvi::audio::pipeline {
namespace {

using namespace testing;
using capture::FrameEvent;
constexpr auto Mic = CaptureSource::Mic;
constexpr auto Spk = CaptureSource::Speaker;

struct PairingCase {
  const char* name;
  std::vector<SourceEvent> script;
  std::vector<std::string> expected;
};

TEST(CapturePipelinePairing, Table) {
  const std::vector<PairingCase> cases = {
      {"both deliver: chunks leave in pairs",
       {started(Mic), started(Spk), chunk(Mic, 1), chunk(Spk, 1), chunk(Spk, 2), chunk(Mic, 2)},
       {"Started Mic", "Started Speaker", "Frame m1 s1", "Frame m2 s2"}},
      {"both live, only the reference delivers: a chunk waits four chunks for its partner",
       {started(Mic), started(Spk), chunk(Spk, 1), chunk(Spk, 2), chunk(Spk, 3), chunk(Spk, 4), chunk(Mic, 1),
        chunk(Spk, 5), chunk(Spk, 6), chunk(Spk, 7), chunk(Spk, 8), chunk(Spk, 9), chunk(Mic, 2)},
       {"Started Mic", "Started Speaker", "Frame m1 s1", "Frame m0 s2", "Frame m0 s3", "Frame m0 s4", "Frame m0 s5",
        "Frame m2 s6"}},
      {"both live, only the microphone delivers: the same wait",
       {started(Mic), started(Spk), chunk(Mic, 1), chunk(Mic, 2), chunk(Mic, 3), chunk(Mic, 4), chunk(Spk, 1),
        chunk(Mic, 5), chunk(Mic, 6), chunk(Mic, 7), chunk(Spk, 2)},
       {"Started Mic", "Started Speaker", "Frame m1 s1", "Frame m2 s0", "Frame m3 s0", "Frame m4 s2"}},
      {"the reference fails: one SourceFailed, then zeros for the speaker",
       {started(Mic), started(Spk), chunk(Mic, 1), chunk(Spk, 1), failed(Spk), chunk(Mic, 2), chunk(Spk, 2),
        chunk(Mic, 3)},
       {"Started Mic", "Started Speaker", "Frame m1 s1", "Failed Speaker", "Frame m2 s0", "Frame m3 s0"}},
      {"microphone chunks waiting for a reference that fails leave with zeros",
       {started(Mic), started(Spk), chunk(Mic, 1), chunk(Mic, 2), failed(Spk)},
       {"Started Mic", "Started Speaker", "Failed Speaker", "Frame m1 s0", "Frame m2 s0"}},
      {"the microphone fails: its waiting chunks are dropped, the reference goes on",
       {started(Mic), started(Spk), chunk(Mic, 1), chunk(Mic, 2), failed(Mic), chunk(Spk, 1), chunk(Mic, 3)},
       {"Started Mic", "Started Speaker", "Failed Mic", "Frame m0 s1"}},
      {"only the reference live: its chunks leave at once, microphone chunks are dropped",
       {started(Spk), chunk(Mic, 1), chunk(Spk, 1), chunk(Spk, 2)},
       {"Started Speaker", "Frame m0 s1", "Frame m0 s2"}},
      {"neither live: no frame from chunks",
       {chunk(Mic, 1), chunk(Spk, 1), failed(Mic), chunk(Spk, 2), started(Mic), chunk(Mic, 3)},
       {"Failed Mic", "Started Mic", "Frame m3 s0"}},
      {"a source back after a failure pairs again",
       {started(Mic), started(Spk), failed(Spk), chunk(Mic, 1), started(Spk), chunk(Spk, 2), chunk(Mic, 3),
        chunk(Spk, 3)},
       {"Started Mic", "Started Speaker", "Failed Speaker", "Frame m1 s0", "Started Speaker", "Frame m3 s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    h.start();
    h.send_all(c.script);
    const auto events = h.drain();
    EXPECT_EQ(LoopHarness::texts(events), c.expected);
    for (const auto& e : events) {
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        EXPECT_EQ(f->mic->size(), 480u);
        EXPECT_EQ(f->speaker->size(), 480u);
        EXPECT_NE(f->mic, f->speaker) << "two blocks";
      }
    }
  }
}

TEST(CapturePipelinePairing, AShortChunkIsZeroPaddedToItsPartnersLength) {
  LoopHarness h;
  h.start();
  h.send_all({started(Mic), started(Spk), samples(Mic, std::vector<float>(480, 0.5f)),
              samples(Spk, std::vector<float>(200, 0.25f))});
  const auto events = h.drain();
  ASSERT_EQ(events.size(), 3u);
  const auto& f = std::get<FrameEvent>(events[2]);
  ASSERT_EQ(f.mic->size(), 480u);
  ASSERT_EQ(f.speaker->size(), 480u);
  EXPECT_EQ((*f.speaker)[199], 0.25f);
  EXPECT_EQ((*f.speaker)[200], 0.0f);
  EXPECT_EQ((*f.mic)[479], 0.5f);
}

TEST(CapturePipelinePairing, FramesCarryTheUndelayedSamplesUnchanged) {
  LoopHarness h;
  h.start();
  std::vector<float> m(480), r(480);
  for (std::size_t i = 0; i < 480; ++i) {
    m[i] = static_cast<float>(i) / 1000.0f;
    r[i] = -static_cast<float>(i) / 1000.0f;
  }
  h.send_all({started(Mic), started(Spk), samples(Mic, m), samples(Spk, r)});
  const auto events = h.drain();
  ASSERT_EQ(events.size(), 3u);
  const auto& f = std::get<FrameEvent>(events[2]);
  EXPECT_EQ(*f.mic, m);
  EXPECT_EQ(*f.speaker, r);
  EXPECT_FALSE(f.mic_echo_cancelled) << "echo cancellation is off";
}

// ---- silence

// A silent frame: one shared block of zeros, no echo-cancelled block.
void expect_silent(const FrameEvent& f) {
  EXPECT_EQ(f.mic, f.speaker);
  EXPECT_FALSE(f.mic_echo_cancelled);
  for (float v : *f.mic) EXPECT_EQ(v, 0.0f);
}

// Sums the zero samples of the frames up to the next event that is not a
// frame, which it returns; every frame must be silent and at most a chunk long.
struct SilenceRun {
  std::uint64_t samples = 0;
  std::size_t frames = 0;
  std::string next;
};
SilenceRun read_silence(LoopHarness& h) {
  SilenceRun run;
  for (;;) {
    auto e = h.next();
    if (!e) {
      run.next = "(none)";
      return run;
    }
    auto* f = std::get_if<FrameEvent>(&*e);
    if (!f) {
      run.next = describe(*e);
      return run;
    }
    EXPECT_LE(f->mic->size(), 480u);
    expect_silent(*f);
    run.samples += f->mic->size();
    ++run.frames;
  }
}

// Both sources up, one pair at the current instant, both down.
void pair_then_fail_both(LoopHarness& h) {
  h.send_all({started(Mic), started(Spk), chunk(Mic, 1), chunk(Spk, 1), failed(Mic), failed(Spk)});
  for (const char* expected : {"Started Mic", "Started Speaker", "Frame m1 s1", "Failed Mic", "Failed Speaker"})
    ASSERT_EQ(h.next_text(), expected);
}

// Reads `n` events that must be silent frames; their sizes.
std::vector<std::size_t> read_frames(LoopHarness& h, std::size_t n) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = h.next();
    if (!e || !std::holds_alternative<FrameEvent>(*e)) {
      ADD_FAILURE() << "frame " << i << ": " << (e ? describe(*e) : "(none)");
      break;
    }
    auto& f = std::get<FrameEvent>(*e);
    expect_silent(f);
    sizes.push_back(f.mic->size());
  }
  return sizes;
}

TEST(CapturePipelineSilence, FillsExactlyRateTimesElapsedInFramesOfAtMostOneChunk) {
  LoopHarness h;
  h.start();
  pair_then_fail_both(h);
  ASSERT_TRUE(h.wait_ticking());
  h.clock.advance(1s);
  // The tick after one second catches up in one burst of 50 full frames.
  EXPECT_EQ(read_frames(h, 50), std::vector<std::size_t>(50, 480));
  ASSERT_TRUE(h.wait_ticking());
  h.clock.advance(1250ms);
  std::vector<std::size_t> expected(62, 480);
  expected.push_back(240);
  EXPECT_EQ(read_frames(h, 63), expected) << "rate × 2.25 s in all";
  ASSERT_TRUE(h.wait_ticking());
  h.send(started(Mic));
  EXPECT_EQ(h.next_text(), "Started Mic") << "nothing more was owed";
}

TEST(CapturePipelineSilence, OwedSilenceGoesOutBeforeSourceStarted) {
  LoopHarness h;
  h.start();
  pair_then_fail_both(h);
  ASSERT_TRUE(h.wait_ticking());
  h.clock.advance(500ms);
  // The tick and the start race; either way the silence comes first and sums up.
  h.send(started(Spk));
  h.send(chunk(Spk, 4));
  const auto run = read_silence(h);
  EXPECT_EQ(run.next, "Started Speaker");
  EXPECT_EQ(run.samples, 12000u);
  EXPECT_EQ(h.next_text(), "Frame m0 s4");
  // The loop drops its alarm on the clock at its next wait, which may come
  // just after the frame.
  EXPECT_TRUE(omvi::testing::eventually([&] { return h.clock.waiters() == 0; }, kWait))
      << "no ticker while a source is live";
}

TEST(CapturePipelineSilence, NoneWhenBothFailBeforeAnyPair) {
  LoopHarness h;
  h.start();
  h.send_all({started(Mic), failed(Mic), started(Spk), failed(Spk)});
  for (const char* expected : {"Started Mic", "Failed Mic", "Started Speaker", "Failed Speaker"})
    ASSERT_EQ(h.next_text(), expected);
  EXPECT_EQ(h.clock.waiters(), 0u) << "no silence clock, no ticker";
  h.clock.advance(2s);
  h.send(started(Mic));
  EXPECT_EQ(h.next_text(), "Started Mic") << "no silent frame before it";
}

TEST(CapturePipelineSilence, CancellationEndsTheLoopWhileTheChannelIsFull) {
  LoopHarness h;
  h.start();
  pair_then_fail_both(h);
  ASSERT_TRUE(h.wait_ticking());
  h.clock.advance(10s);  // 500 frames owed; the channel holds 32
  omvi::testing::eventually([&] { return h.consumer.size() >= kCaptureEventCapacity; }, kWait);
  ASSERT_EQ(h.consumer.size(), kCaptureEventCapacity);
  h.stop.request_stop();
  EXPECT_TRUE(h.ended());
  std::size_t frames = 0;
  while (h.consumer.try_recv()) ++frames;
  EXPECT_EQ(frames, kCaptureEventCapacity) << "nothing after the cancellation";
}

TEST(CapturePipelineSilence, MissedTicksAreSkippedNotMadeUp) {
  // One long jump is one catch-up, not one per missed tick: the frames sum to
  // exactly the elapsed time, and after it the loop waits for the next tick.
  LoopHarness h;
  h.start();
  pair_then_fail_both(h);
  ASSERT_TRUE(h.wait_ticking());
  h.clock.advance(3s);
  EXPECT_EQ(read_frames(h, 150), std::vector<std::size_t>(150, 480));
  ASSERT_TRUE(h.wait_ticking());
  h.send(started(Mic));
  EXPECT_EQ(h.next_text(), "Started Mic");
}

// ---- the end

TEST(CapturePipelineEnd, TheLoopEndsWhenTheConsumerIsGone) {
  LoopHarness h;
  h.start();
  h.send(started(Mic));
  ASSERT_EQ(h.next_text(), "Started Mic");
  h.consumer.reset();
  h.send(chunk(Mic, 1));  // its frame finds no consumer
  EXPECT_TRUE(h.ended());
}

TEST(CapturePipelineEnd, CancellationEndsAnIdleLoop) {
  LoopHarness h;
  h.start();
  h.stop.request_stop();
  EXPECT_TRUE(h.ended());
  EXPECT_EQ(h.next_text(), "(none)") << "the stream ends without an event";
}

// ---- back-pressure

TEST(CapturePipelineBackPressure, AConsumerPausingTwoSecondsLosesNoEvent) {
  LoopHarness h;
  h.start();
  constexpr int kPairs = 100;  // 2 s of audio
  std::thread producer([&] {
    h.send(started(Mic));
    h.send(started(Spk));
    for (int i = 1; i <= kPairs; ++i) {
      h.send(chunk(Mic, i));
      h.send(chunk(Spk, i));
    }
  });
  // The consumer reads nothing until both channels are full: the loop waits
  // on its sends and the producer on the loop.
  omvi::testing::eventually(
      [&] {
        return h.consumer.size() >= kCaptureEventCapacity && h.to_loop.size() >= capture::kSourceEventCapacity;
      },
      kWait);
  EXPECT_EQ(h.consumer.size(), kCaptureEventCapacity);
  EXPECT_EQ(h.to_loop.size(), capture::kSourceEventCapacity);
  std::vector<std::string> got;
  for (int i = 0; i < kPairs + 2; ++i) got.push_back(h.next_text());
  producer.join();
  std::vector<std::string> expected = {"Started Mic", "Started Speaker"};
  for (int i = 1; i <= kPairs; ++i) expected.push_back("Frame m" + std::to_string(i) + " s" + std::to_string(i));
  EXPECT_EQ(got, expected);
}

// ---- allocations

// Both sources live, echo cancellation off: each chunk meets a loop that
// waits for it. Waking the loop, pairing, the frame's blocks, handing the
// frame over and the next wait allocate nothing once the runtime's recycled
// memory and the loop's blocks are in place. (The test thread stands in for
// the supervisors and the consumer: its chunks, sends and waits are left out
// of the count.)
TEST(CapturePipelineAllocations, ChunksThatMeetAWaitingLoopAllocateNothing) {
  LoopHarness h;
  h.start();
  h.send_all({started(Mic), started(Spk)});
  for (const char* e : {"Started Mic", "Started Speaker"}) ASSERT_EQ(h.next_text(), e);
  omvi::testing::UncountedThread test_thread;
  int id = 0;
  // A pair's second chunk is sent once the frame of the pair before has come
  // out: the loop, with nothing else to do on a clock that stands, is then
  // waiting (or, under heavy load, just about to wait) for it.
  const auto pair_into_waiting_loop = [&] {
    ++id;
    h.send_all({chunk(Mic, id), chunk(Spk, id)});
    ASSERT_EQ(h.next_text(), "Frame m" + std::to_string(id) + " s" + std::to_string(id));
  };
  constexpr int kWarmUp = 50;
  constexpr int kPairs = 200;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(pair_into_waiting_loop());

  omvi::testing::start_counting_allocations();
  for (int i = 0; i < kPairs; ++i) {
    pair_into_waiting_loop();
    if (HasFatalFailure()) break;
  }
  const std::size_t allocations = omvi::testing::stop_counting_allocations();
  ASSERT_FALSE(HasFatalFailure());
  // None per chunk. A few one-off allocations are let through: under heavy
  // parallel load one run counted 2 over the 400 chunks (an odd interleaving
  // of a chunk with the loop's wait; not seen run alone), while a cost per
  // pair or per chunk gives at least 200.
  EXPECT_LE(allocations, static_cast<std::size_t>(kPairs / 50))
      << "over " << kPairs << " pairs (" << 2 * kPairs << " chunks): "
      << static_cast<double>(allocations) / (2 * kPairs) << " per chunk";
}

// ---- the echo switch, with canceller builds that fail

TEST(CapturePipelineEcho, EachSwitchOnTriesToBuildAgainAndAFailedBuildIsNotKept) {
  LoopHarness h(/*echo_on=*/true);
  auto builds = std::make_shared<std::atomic<int>>(0);
  ProcessingLoopOptions options;
  options.canceller = [builds]() -> boost::asio::awaitable<std::optional<aec::EchoCanceller>> {
    builds->fetch_add(1);
    co_return std::nullopt;
  };
  auto estimators = std::make_shared<std::atomic<int>>(0);
  options.estimator = [estimators](std::uint32_t rate) {
    estimators->fetch_add(1);
    return sync::SyncEstimator(rate);
  };
  h.start(std::move(options));
  h.send_all({started(Mic), started(Spk), chunk(Mic, 1), chunk(Spk, 1)});
  for (const char* e : {"Started Mic", "Started Speaker", "Frame m1 s1"}) ASSERT_EQ(h.next_text(), e);
  EXPECT_EQ(builds->load(), 1) << "built at set-up";

  struct Step {
    bool flag;
    int builds_after;
  };
  int id = 2;
  for (const Step& step : {Step{true, 1}, Step{false, 1}, Step{true, 2}, Step{true, 2}, Step{false, 2},
                           Step{true, 3}}) {
    h.echo->store(step.flag);
    h.send_all({chunk(Mic, id), chunk(Spk, id)});
    EXPECT_EQ(h.next_text(), "Frame m" + std::to_string(id) + " s" + std::to_string(id)) << "never cancelled";
    EXPECT_EQ(builds->load(), step.builds_after) << "after switching to " << step.flag;
    ++id;
  }
  EXPECT_EQ(estimators->load(), 0) << "no estimator without a canceller";
}

}  // namespace
}  // namespace omvi::audio::pipeline
