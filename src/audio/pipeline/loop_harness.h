// Test helper of the pipeline module: the processing loop on a runtime of its
// own and a manual clock, fed with scripted source events, with the consumer's
// side read by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/source_supervisor.h"
#include "audio/pipeline/processing_loop.h"
#include "core/clock.h"
#include "core/runtime.h"

namespace omvi::audio::pipeline::testing {

using namespace std::chrono_literals;
using capture::CaptureEvent;
using capture::CaptureSource;
using capture::SourceEvent;

// The real-time bound of every wait on the code under test.
inline constexpr auto kWait = std::chrono::seconds(30);

inline SourceEvent started(CaptureSource s, std::optional<std::string> device = std::nullopt) {
  return capture::SourceStartedEvent{s, std::move(device)};
}
inline SourceEvent failed(CaptureSource s) {
  return capture::SourceFailedEvent{s, capture::CaptureError::init_failed(s, "test failure")};
}
// A chunk whose samples all hold `id` / 100, so that a frame shows which
// chunks it carries.
inline SourceEvent chunk(CaptureSource s, int id, std::size_t n = 480) {
  return capture::SourceChunkEvent{s, std::vector<float>(n, static_cast<float>(id) / 100.0f)};
}
inline SourceEvent samples(CaptureSource s, std::vector<float> v) { return capture::SourceChunkEvent{s, std::move(v)}; }

// "Started Mic", "Failed Speaker", "Stopped", or "Frame m1 s2" (the chunk ids
// of the two sides, 0 for zeros) with " c" when an echo-cancelled block is
// present.
inline std::string describe(const CaptureEvent& e) {
  std::ostringstream out;
  if (auto* f = std::get_if<capture::FrameEvent>(&e)) {
    auto id = [](const capture::SampleBlock& b) {
      return b->empty() ? -1 : static_cast<int>(std::lround((*b)[0] * 100.0f));
    };
    out << "Frame m" << id(f->mic) << " s" << id(f->speaker) << (f->mic_echo_cancelled ? " c" : "");
  } else if (auto* s = std::get_if<capture::SourceStartedEvent>(&e)) {
    out << "Started " << capture::capture_source_name(s->source);
  } else if (auto* x = std::get_if<capture::SourceFailedEvent>(&e)) {
    out << "Failed " << capture::capture_source_name(x->source);
  } else {
    out << "Stopped";
  }
  return out.str();
}

class LoopHarness {
 public:
  explicit LoopHarness(bool echo_on = false, std::size_t chunk_size = 480, std::uint32_t rate = 24000)
      : echo(std::make_shared<std::atomic<bool>>(echo_on)), chunk_size_(chunk_size), rate_(rate) {}
  ~LoopHarness() {
    stop.request_stop();
    runtime_.shutdown(5s);
  }

  // Starts the loop; `options.clock` defaults to the harness's manual clock.
  void start(ProcessingLoopOptions options = {}) {
    if (!options.clock) options.clock = &clock;
    auto messages = capture::make_source_event_channel();
    auto events = core::make_bounded_channel<CaptureEvent>(kCaptureEventCapacity);
    to_loop = std::move(messages.first);
    consumer = std::move(events.second);
    task = runtime_.spawn("loop", run_processing_loop(std::move(events.first), stop.get_token(), rate_, chunk_size_,
                                                     echo, std::move(messages.second), std::move(options)));
  }

  void send(SourceEvent e) { ASSERT_TRUE(to_loop.send_for(std::move(e), kWait)) << "the loop took no message"; }
  void send_all(std::vector<SourceEvent> events) {
    for (auto& e : events) send(std::move(e));
  }

  std::optional<CaptureEvent> next(std::chrono::milliseconds limit = kWait) {
    auto r = consumer.recv_for(limit);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  std::string next_text() {
    auto e = next();
    return e ? describe(*e) : "(none)";
  }
  // Closes the message channel (both supervisors gone) and returns every event
  // up to the loop's end.
  std::vector<CaptureEvent> drain() {
    to_loop.reset();
    std::vector<CaptureEvent> out;
    for (;;) {
      auto r = consumer.recv_for(kWait);
      if (!r) {
        EXPECT_EQ(r.error(), core::ChannelError::closed) << "the loop did not end";
        return out;
      }
      out.push_back(std::move(*r));
    }
  }
  static std::vector<std::string> texts(const std::vector<CaptureEvent>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(describe(e));
    return out;
  }
  // Waits until the loop sleeps on the clock: its ticker runs.
  bool wait_ticking() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (clock.waiters() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);  // polls state, orders nothing
    }
    return true;
  }
  bool ended() { return task.join_for(kWait).has_value(); }

  core::Runtime runtime_{core::null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "loop"}};
  core::ManualClock clock;
  std::stop_source stop;
  EchoFlag echo;
  core::Sender<SourceEvent> to_loop;
  core::Receiver<CaptureEvent> consumer;
  core::TaskHandle task;

 private:
  std::size_t chunk_size_;
  std::uint32_t rate_;

 public:
  core::Runtime& runtime() { return runtime_; }
};

}  // namespace omvi::audio::pipeline::testing
