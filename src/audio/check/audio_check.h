// The audio check of the pages and the capture level of a running session.
//
// audio_check runs a capture for a few seconds and streams its input levels
// to the pages ({"type":"levels","mic":0..1,"system":0..1}, at most one every
// 50 ms), then sends zero levels and stops the capture:
//
//   auto done = co_await audio_check(
//       {.start = capture_starter(services), .emit = emit, .clock = clock, .log = log}, seconds);
//
// track_capture_level keeps the microphone loudness (RMS) of a capture in a
// cell the live session owns; it ends once the session drops the cell.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/capture_error.h"
#include "audio/capture/capture_records.h"
#include "audio/pipeline/capture_interface.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/result.h"

namespace omvi::audio::check {

// How long a check runs: 4 s when not asked, 1 s for 0, else the seconds
// asked up to 30 s.
std::chrono::milliseconds check_duration(std::optional<std::uint64_t> seconds);

// RMS of a block (0 for an empty one).
float block_rms(std::span<const float> samples);
// The RMS in dBFS mapped onto 0..1: −60 dBFS and below is 0, −10 dBFS and
// above is 1 (0 for an empty block).
float block_level(std::span<const float> samples);

// {"type":"levels","mic":m,"system":s}; a level that is not finite is null.
core::Json levels_payload(float mic, float system);

// The level the check shows for the microphone: the echo-cancelled signal
// when the capture delivers one, else the raw microphone.
std::span<const float> mic_signal(const capture::FrameEvent& frame);

// The check's failure when its capture does not start:
// "couldn't open audio capture: <the capture error's text>".
std::string open_failure_text(const capture::CaptureError& error);

using CaptureResult = Result<pipeline::CaptureHandle, capture::CaptureError>;
using CaptureStarter = std::function<CaptureResult()>;

// Full capture with the check's settings: the system default microphone,
// 480-sample chunks at 24 kHz, echo cancellation on. `services` must outlive
// the starter.
CaptureStarter capture_starter(const pipeline::CaptureServices& services);

struct AudioCheckEnv {
  CaptureStarter start;
  std::function<void(const core::Json& payload)> emit;  // one levels payload
  core::Clock* clock = nullptr;                         // the steady clock when null
  core::LogSink* log = nullptr;                         // the null sink when null
};

// Runs one check: null when done, or "couldn't open audio capture: …" when
// the capture does not start (then nothing is emitted). Errors the capture
// reports on the way are logged ("audio check: …") and the check goes on.
// `stop` ends the check early (it still sends zero levels). Runtime thread.
boost::asio::awaitable<Result<void, std::string>> audio_check(AudioCheckEnv env, std::optional<std::uint64_t> seconds,
                                                              std::stop_token stop = {});

// The microphone loudness cell a live session owns (RMS, not mapped).
using LevelCell = std::atomic<float>;

// Stores the RMS of each frame's microphone signal (echo-cancelled when
// present) in `cell` until the stream ends or the cell is gone (then the
// stream is dropped, which stops its capture). Runtime thread.
boost::asio::awaitable<void> track_capture_level(pipeline::CaptureFrames frames, std::weak_ptr<LevelCell> cell);

}  // namespace omvi::audio::check
