// The capture of one run in the one shape the session loop and the demo run
// read: the full capture (microphone and system sound), the system-audio
// tap, or a file. next_capture_item yields the next chunk, the end of a file,
// or a failure for good, worded for the user; try_capture_item takes one that
// is ready without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/capture_records.h"
#include "audio/check/audio_check.h"
#include "audio/pipeline/capture_interface.h"
#include "audio/tap/system_audio_tap.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/wakeup.h"
#include "session/file_run.h"

namespace omvi::session {

// What the pages see when a capture ends for good (the detail goes to the
// diagnostic lines).
inline constexpr const char* kCaptureFailed =
    "Audio capture stopped. Check the audio device and permissions, then try again.";
// How long the main source may fail before the run ends.
inline constexpr auto kSourceFailureWindow = std::chrono::seconds(6);

using audio::capture::SampleBlock;

// The capture of kind "me" (and of every demo run but "file", and of a run
// whose tap failed).
struct FullCapture {
  audio::pipeline::CaptureHandle handle;
};
// The system-audio tap; `thread` owns "omvi-tap" (dropping it stops it).
struct TapCapture {
  core::Receiver<audio::tap::TapChunk> chunks;
  std::shared_ptr<audio::tap::TapStatus> status;
  std::shared_ptr<audio::check::LevelCell> level;  // kind "call" only, when the microphone started
  std::shared_ptr<void> thread;
};
struct FileCapture {
  FileSource source;
};
using RunCapture = std::variant<FullCapture, TapCapture, FileCapture>;

// A captured chunk: a frame of the full capture or a file chunk (no
// real_count), or a tap chunk (with the count of captured, not filled,
// samples). Either list may be empty; both are shared and read-only.
struct CapturedChunk {
  core::Clock::time_point captured_at;
  SampleBlock mic;
  SampleBlock system;
  // The microphone's level as an RMS when it does not come with `mic` (the
  // tap's microphone level); none: the RMS of `mic`, worked out by
  // mic_rms_of when levels are due (most chunks go out without them).
  std::optional<float> mic_rms;
  std::optional<std::uint64_t> real_count;
};
struct CaptureEnd {};
struct CaptureFailed {
  std::string message;
};
using CaptureItem = std::variant<CapturedChunk, CaptureEnd, CaptureFailed>;

// The samples of a block (empty for none).
std::span<const float> samples_of(const SampleBlock& block);

// The microphone's RMS of a chunk (see CapturedChunk::mic_rms).
float mic_rms_of(const CapturedChunk& chunk);

// Writes one diagnostic line ("capture: Mic: …").
using DiagnosticLine = std::function<void(const std::string& line)>;

// The state next_capture_item keeps between calls; owned by the calling loop.
struct CaptureCursor {
  bool is_me = false;
  // Since when the run's main source (the microphone when is_me, else the
  // system sound) has been failing; only the full capture sets it.
  std::optional<core::Clock::time_point> failure_since;
};

// The next item; none when `stop` ended the wait (nothing was taken then).
// With no capture it waits for `stop` only. A call may be abandoned between
// items: a chunk is taken only in the step that yields it. Runtime thread.
boost::asio::awaitable<std::optional<CaptureItem>> next_capture_item(std::optional<RunCapture>& capture,
                                                                    CaptureCursor& cursor, core::Clock& clock,
                                                                    const DiagnosticLine& diagnostic,
                                                                    std::stop_token stop);

// The next item if one is ready now, never waiting: a queued chunk, the end
// or failure of the capture, or a main source failing past its window. None
// when nothing is ready; then nothing was taken. A loop that has fallen
// behind drains its capture through this without a wait per chunk. Events
// that only move the cursor are taken on the way, as next_capture_item does.
// Runtime thread.
std::optional<CaptureItem> try_capture_item(std::optional<RunCapture>& capture, CaptureCursor& cursor,
                                            core::Clock& clock, const DiagnosticLine& diagnostic);

// Rings `wakeup` whenever the capture may have an item for try_capture_item
// (a chunk or event queued, its end); with the main source failing, the
// caller also wakes at capture_deadline(). Runtime thread.
void set_capture_wakeup(RunCapture& capture, const std::shared_ptr<core::Wakeup>& wakeup);

// When try_capture_item gives a failure without anything arriving: the end
// of a failing main source's window; time_point::max() when none is running.
core::Clock::time_point capture_deadline(const CaptureCursor& cursor);

}  // namespace omvi::session
