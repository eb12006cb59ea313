// Helpers of the capture interface's tests on the test services' PulseAudio
// server: one runtime and one connection for the whole program, reading a
// capture's events, and waiting until every capture has wound down.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/pipeline/capture_interface.h"
#include "core/runtime.h"
#include "platform/proc/proc_process_table.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/eventually.h"

namespace omvi::testing {

using namespace std::chrono_literals;
using audio::capture::CaptureEvent;
using audio::capture::CaptureSource;
using audio::capture::FrameEvent;
using audio::pipeline::CaptureFrames;
using audio::pipeline::CaptureServices;
using audio::pipeline::FramesEnd;
namespace capture = audio::capture;

inline constexpr auto kWait = 30s;
inline constexpr std::size_t kRate = 24000;

// The runtime and the connection live as long as the process (never
// destroyed: threads of a capture end on their own after its stream is
// dropped, and must not meet a runtime or a connection being torn down at exit).
inline core::Runtime& runtime() {
  static core::Runtime* rt = new core::Runtime(core::null_log_sink(), {.num_workers = 2, .num_blocking = 4, .name = "pulse"});
  return *rt;
}

// One connection for the whole program: a capture's threads end after its
// stream is dropped, and the last owner of a connection must not be one of
// them (a microphone worker that released the last reference was seen to read
// freed memory in ~MicDevice).
inline std::shared_ptr<audio::device::AudioSystem> test_pulse() {
  static const auto* system = new std::shared_ptr<audio::device::AudioSystem>(omvi::testing::connect_test_pulse());
  return *system;
}

// Waits until every capture of the test has wound down: no task left, no
// source start-up under way, no recording of this process on the server.
inline void settle() {
  EXPECT_TRUE(eventually(
      [] {
        return runtime().num_tasks() == 0 && !capture::source_startup_in_progress(CaptureSource::Mic) &&
               !capture::source_startup_in_progress(CaptureSource::Speaker) && our_recordings(*test_pulse()).empty();
      },
      kWait))
      << "a capture did not wind down";
}


inline CaptureServices services_on(std::shared_ptr<audio::device::AudioSystem> system) {
  CaptureServices s;
  s.runtime = &runtime();
  s.audio = std::move(system);
  s.processes = platform::proc::make_proc_process_table();
  return s;
}

inline std::string text_of(const CaptureEvent& e) {
  if (auto* s = std::get_if<capture::SourceStartedEvent>(&e))
    return std::string("SourceStarted ") + capture::capture_source_name(s->source) + " " + s->device.value_or("-");
  if (auto* f = std::get_if<capture::SourceFailedEvent>(&e))
    return std::string("SourceFailed ") + capture::capture_source_name(f->source) + " " + f->error.text();
  if (auto* c = std::get_if<capture::CaptureStoppedEvent>(&e)) return "CaptureStopped " + c->error.text();
  return "Frame";
}

// Reads events until `done` says so, the stream ends or `limit` passes;
// frames go to `frames`, the other events' texts to `news`.
template <typename Done>
void read_until(CaptureFrames& stream, std::vector<FrameEvent>& frames, std::vector<std::string>& news, Done done,
                std::chrono::seconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    auto e = stream.next_for(1s);
    if (!e) {
      if (e.error() == FramesEnd::ended) return;
      continue;
    }
    if (auto* f = std::get_if<FrameEvent>(&*e)) {
      frames.push_back(std::move(*f));
    } else {
      news.push_back(text_of(*e));
    }
  }
}

inline bool has(const std::vector<std::string>& news, const std::string& prefix) {
  return std::any_of(news.begin(), news.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}


}  // namespace omvi::testing
