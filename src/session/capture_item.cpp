/*
 * Turns reads from a full capture, a system-audio tap or a file into one item type: a chunk, an
 * end or a failure. next_capture_item waits and try_capture_item polls; both choose the reader by
 * the variant's type and share the same converters (full_item, tap_item, file_item), so a given
 * read yields the same item either way. The full capture also keeps failure_since in the caller's
 * cursor, so the same cursor has to be passed on every call of a run. A polling loop learns when
 * to call again from set_capture_wakeup and capture_deadline.
 */
#include "session/capture_item.h"

#include <cmath>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/stop_wait.h"

namespace omvi::session {
namespace {

namespace asio = boost::asio;
using audio::capture::CaptureSource;

// The chunk gets its own vector, so it stays valid after the received buffer is gone.
SampleBlock copy_block(std::span<const float> samples) {
  return std::make_shared<const std::vector<float>>(samples.begin(), samples.end());
}

std::optional<CaptureItem> failed_item() { return CaptureItem(CaptureFailed{kCaptureFailed}); }

// What one read of the full capture gives: an item, or none when the event
// only moved the cursor (a source that started or failed). `next` is an
// event or the end of the stream.
std::optional<CaptureItem> full_item(audio::pipeline::FramesNext next, CaptureCursor& cursor, core::Clock& clock,
                                     const DiagnosticLine& diagnostic) {
  // next_full has already taken out stopped, and try_full empty. What is left is the end of the
  // stream, which for a live capture is a failure and not a CaptureEnd.
  if (!next) return failed_item();
  const CaptureSource main_source = cursor.is_me ? CaptureSource::Mic : CaptureSource::Speaker;
  if (auto* frame = std::get_if<audio::capture::FrameEvent>(&*next)) {
    CapturedChunk chunk;
    chunk.captured_at = clock.now();
    // The echo-cancelled block is used when it is present and not null, otherwise the raw
    // microphone block.
    chunk.mic = frame->mic_echo_cancelled && *frame->mic_echo_cancelled ? std::move(*frame->mic_echo_cancelled)
                                                                        : std::move(frame->mic);
    chunk.system = std::move(frame->speaker);
    return CaptureItem(std::move(chunk));
  }
  if (auto* started = std::get_if<audio::capture::SourceStartedEvent>(&*next)) {
    // Only the main source coming back ends the window: when is_me is set, a speaker start leaves
    // a failing microphone's time as it was.
    if (started->source == main_source) cursor.failure_since.reset();
    return std::nullopt;
  }
  if (auto* failure = std::get_if<audio::capture::SourceFailedEvent>(&*next)) {
    if (diagnostic)
      diagnostic(std::string("capture: ") + audio::capture::capture_source_name(failure->source) + ": " +
                 failure->error.text());
    // Keeps the time of the first failure, so later ones do not extend the window: failures at 0 s
    // and 4 s still end the run at 6 s.
    if (failure->source == main_source && !cursor.failure_since) cursor.failure_since = clock.now();
    return std::nullopt;
  }
  if (auto* stopped = std::get_if<audio::capture::CaptureStoppedEvent>(&*next)) {
    if (diagnostic) diagnostic("capture: " + stopped->error.text());
    return failed_item();
  }
  return std::nullopt;
}

// Whether the main source has been failing for the whole window.
bool failure_window_over(const CaptureCursor& cursor, core::Clock& clock) {
  return cursor.failure_since && clock.now() >= capture_deadline(cursor);
}

asio::awaitable<std::optional<CaptureItem>> next_full(FullCapture& full, CaptureCursor& cursor, core::Clock& clock,
                                                      const DiagnosticLine& diagnostic, std::stop_token stop) {
  using namespace core::awaitable_operators;
  // Goes round again after events that only move the cursor. The window is tested before each
  // read, so frames still arriving from the other source cannot keep a run alive whose main source
  // has failed.
  for (;;) {
    if (stop.stop_requested()) co_return std::nullopt;
    if (failure_window_over(cursor, clock)) co_return failed_item();
    audio::pipeline::FramesNext next = unexpected(audio::pipeline::FramesEnd::ended);
    if (cursor.failure_since) {
      const auto deadline = *cursor.failure_since + kSourceFailureWindow;
      auto got = co_await (full.handle.frames.next(stop) || core::sleep_until(clock, deadline, stop));
      if (got.index() == 1) {
        // Index 1 means the sleep finished before the read. The sleep is given stop too, so a stop
        // is told apart from the end of the window before a failure is reported.
        if (stop.stop_requested()) co_return std::nullopt;
        co_return failed_item();
      }
      next = std::move(std::get<0>(got));
    } else {
      next = co_await full.handle.frames.next(stop);
    }
    if (!next && next.error() == audio::pipeline::FramesEnd::stopped) co_return std::nullopt;
    if (auto item = full_item(std::move(next), cursor, clock, diagnostic)) co_return item;
  }
}

std::optional<CaptureItem> try_full(FullCapture& full, CaptureCursor& cursor, core::Clock& clock,
                                    const DiagnosticLine& diagnostic) {
  for (;;) {
    // Tested ahead of the queue, so an overdue failure is reported even while frames are waiting.
    if (failure_window_over(cursor, clock)) return failed_item();
    auto next = full.handle.frames.try_next();
    if (!next && next.error() == audio::pipeline::FramesEnd::empty) return std::nullopt;
    if (auto item = full_item(std::move(next), cursor, clock, diagnostic)) return item;
  }
}

// The item of one tap read (a chunk, or the end of the tap's channel).
CaptureItem tap_item(core::RecvResult<audio::tap::TapChunk> got, TapCapture& tap, const DiagnosticLine& diagnostic) {
  if (got) {
    CapturedChunk chunk;
    // The tap's own time is kept, so waiting in the queue does not shift it; full and file chunks
    // are stamped when they are read.
    chunk.captured_at = got->captured_at;
    chunk.system = copy_block(got->samples);
    // Set to 0 when there is no level cell, so that mic_rms_of does not turn to mic, which a tap
    // chunk leaves null.
    chunk.mic_rms = tap.level ? tap.level->load(std::memory_order_relaxed) : 0.f;
    chunk.real_count = got->real;
    return CaptureItem(std::move(chunk));
  }
  if (tap.status) {
    // The detail goes only to the diagnostic line; the item carries the general message.
    if (auto text = tap.status->error(); text && diagnostic) diagnostic("system audio: " + *text);
  }
  return CaptureItem(CaptureFailed{kCaptureFailed});
}

asio::awaitable<std::optional<CaptureItem>> next_tap(TapCapture& tap, const DiagnosticLine& diagnostic,
                                                     std::stop_token stop) {
  auto got = co_await tap.chunks.recv(stop);
  if (!got && got.error() == core::ChannelError::cancelled) co_return std::nullopt;
  co_return tap_item(std::move(got), tap, diagnostic);
}

// The item of one file read (a chunk, or the end of the file).
CaptureItem file_item(core::RecvResult<audio::file::FileChunk> got, FileCapture& file, core::Clock& clock) {
  if (got) {
    CapturedChunk chunk;
    chunk.captured_at = clock.now();
    chunk.system = copy_block(*got);
    return CaptureItem(std::move(chunk));
  }
  // A file that could not be read to its end fails the run rather than
  // finishing it as if it were complete.
  if (file.source.status) {
    if (auto failure = file_source_failure(*file.source.status)) return CaptureItem(CaptureFailed{*failure});
  }
  return CaptureItem(CaptureEnd{});
}

asio::awaitable<std::optional<CaptureItem>> next_file(FileCapture& file, core::Clock& clock, std::stop_token stop) {
  auto got = co_await file.source.chunks.recv(stop);
  // A cancelled wait must not reach file_item, which would take it for the end of the file and
  // could give CaptureEnd.
  if (!got && got.error() == core::ChannelError::cancelled) co_return std::nullopt;
  co_return file_item(std::move(got), file, clock);
}

}  // namespace

// The span points into the block, so the caller has to keep the block alive while using it.
std::span<const float> samples_of(const SampleBlock& block) {
  if (!block) return {};
  return {block->data(), block->size()};
}

float mic_rms_of(const CapturedChunk& chunk) {
  return chunk.mic_rms ? *chunk.mic_rms : audio::check::block_rms(samples_of(chunk.mic));
}

asio::awaitable<std::optional<CaptureItem>> next_capture_item(std::optional<RunCapture>& capture,
                                                             CaptureCursor& cursor, core::Clock& clock,
                                                             const DiagnosticLine& diagnostic, std::stop_token stop) {
  // Returning at once with nothing to read would make a loop around this call spin, so it waits
  // for stop.
  if (!capture) {
    co_await core::until_stopped(stop);
    co_return std::nullopt;
  }
  // Each call is made outside its co_await (GCC 12 may destroy arguments
  // built inside one twice).
  if (auto* full = std::get_if<FullCapture>(&*capture)) {
    auto next = next_full(*full, cursor, clock, diagnostic, std::move(stop));
    co_return co_await std::move(next);
  }
  if (auto* tap = std::get_if<TapCapture>(&*capture)) {
    auto next = next_tap(*tap, diagnostic, std::move(stop));
    co_return co_await std::move(next);
  }
  auto next = next_file(std::get<FileCapture>(*capture), clock, std::move(stop));
  co_return co_await std::move(next);
}

std::optional<CaptureItem> try_capture_item(std::optional<RunCapture>& capture, CaptureCursor& cursor,
                                            core::Clock& clock, const DiagnosticLine& diagnostic) {
  if (!capture) return std::nullopt;
  if (auto* full = std::get_if<FullCapture>(&*capture)) return try_full(*full, cursor, clock, diagnostic);
  if (auto* tap = std::get_if<TapCapture>(&*capture)) {
    auto got = tap->chunks.try_recv();
    // Empty means not yet; other errors go on to tap_item and become a failure.
    if (!got && got.error() == core::ChannelError::empty) return std::nullopt;
    return tap_item(std::move(got), *tap, diagnostic);
  }
  auto& file = std::get<FileCapture>(*capture);
  auto got = file.source.chunks.try_recv();
  if (!got && got.error() == core::ChannelError::empty) return std::nullopt;
  return file_item(std::move(got), file, clock);
}

}  // namespace omvi::session

namespace omvi::session {

void set_capture_wakeup(RunCapture& capture, const std::shared_ptr<core::Wakeup>& wakeup) {
  if (auto* full = std::get_if<FullCapture>(&capture)) {
    full->handle.frames.set_wakeup(wakeup);
  } else if (auto* tap = std::get_if<TapCapture>(&capture)) {
    tap->chunks.set_wakeup(wakeup);
  } else {
    // Relies on RunCapture having just these three types; with a fourth, std::get would throw
    // here.
    std::get<FileCapture>(capture).source.chunks.set_wakeup(wakeup);
  }
}

core::Clock::time_point capture_deadline(const CaptureCursor& cursor) {
  // A failure that began at 10 s gives 16 s. failure_window_over compares the clock with this same
  // value, so a caller that wakes at the deadline finds the window over.
  return cursor.failure_since ? *cursor.failure_since + kSourceFailureWindow : core::Clock::time_point::max();
}

}  // namespace omvi::session
