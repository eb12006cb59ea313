#include "session/capture_item.h"

#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async_sleep.h"
#include "core/stop_wait.h"

namespace omvi::session {
namespace {

namespace asio = boost::asio;
using audio::capture::CaptureSource;

SampleBlock copy_block(std::span<const float> samples) {
  return std::make_shared<const std::vector<float>>(samples.begin(), samples.end());
}

asio::awaitable<std::optional<CaptureItem>> next_full(FullCapture& full, CaptureCursor& cursor, core::Clock& clock,
                                                      const DiagnosticLine& diagnostic, std::stop_token stop) {
  using namespace asio::experimental::awaitable_operators;
  const CaptureSource main_source = cursor.is_me ? CaptureSource::Mic : CaptureSource::Speaker;
  const auto failed = [] { return std::optional<CaptureItem>(CaptureFailed{kCaptureFailed}); };
  for (;;) {
    if (stop.stop_requested()) co_return std::nullopt;
    audio::pipeline::FramesNext next = unexpected(audio::pipeline::FramesEnd::ended);
    if (cursor.failure_since) {
      const auto deadline = *cursor.failure_since + kSourceFailureWindow;
      if (clock.now() >= deadline) co_return failed();
      auto got = co_await (full.handle.frames.next(stop) || core::sleep_until(clock, deadline, stop));
      if (got.index() == 1) {
        if (stop.stop_requested()) co_return std::nullopt;
        co_return failed();
      }
      next = std::move(std::get<0>(got));
    } else {
      next = co_await full.handle.frames.next(stop);
    }
    if (!next) {
      if (next.error() == audio::pipeline::FramesEnd::stopped) co_return std::nullopt;
      co_return failed();
    }
    if (auto* frame = std::get_if<audio::capture::FrameEvent>(&*next)) {
      CapturedChunk chunk;
      chunk.captured_at = clock.now();
      chunk.mic = frame->mic_echo_cancelled && *frame->mic_echo_cancelled ? *frame->mic_echo_cancelled : frame->mic;
      chunk.system = frame->speaker;
      chunk.mic_rms = audio::check::block_rms(samples_of(chunk.mic));
      co_return CaptureItem(std::move(chunk));
    }
    if (auto* started = std::get_if<audio::capture::SourceStartedEvent>(&*next)) {
      if (started->source == main_source) cursor.failure_since.reset();
      continue;
    }
    if (auto* failure = std::get_if<audio::capture::SourceFailedEvent>(&*next)) {
      if (diagnostic)
        diagnostic(std::string("capture: ") + audio::capture::capture_source_name(failure->source) + ": " +
                   failure->error.text());
      if (failure->source == main_source && !cursor.failure_since) cursor.failure_since = clock.now();
      continue;
    }
    if (auto* stopped = std::get_if<audio::capture::CaptureStoppedEvent>(&*next)) {
      if (diagnostic) diagnostic("capture: " + stopped->error.text());
      co_return failed();
    }
  }
}

asio::awaitable<std::optional<CaptureItem>> next_tap(TapCapture& tap, const DiagnosticLine& diagnostic,
                                                     std::stop_token stop) {
  auto got = co_await tap.chunks.recv(stop);
  if (got) {
    CapturedChunk chunk;
    chunk.captured_at = got->captured_at;
    chunk.system = copy_block(got->samples);
    chunk.mic_rms = tap.level ? tap.level->load(std::memory_order_relaxed) : 0.f;
    chunk.real_count = got->real;
    co_return CaptureItem(std::move(chunk));
  }
  if (got.error() == core::ChannelError::cancelled) co_return std::nullopt;
  if (tap.status) {
    if (auto text = tap.status->error(); text && diagnostic) diagnostic("system audio: " + *text);
  }
  co_return CaptureItem(CaptureFailed{kCaptureFailed});
}

asio::awaitable<std::optional<CaptureItem>> next_file(FileCapture& file, core::Clock& clock, std::stop_token stop) {
  auto got = co_await file.source.chunks.recv(stop);
  if (got) {
    CapturedChunk chunk;
    chunk.captured_at = clock.now();
    chunk.system = copy_block(*got);
    co_return CaptureItem(std::move(chunk));
  }
  if (got.error() == core::ChannelError::cancelled) co_return std::nullopt;
  // A file that could not be read to its end fails the run rather than
  // finishing it as if it were complete.
  if (file.source.status) {
    if (auto failure = file_source_failure(*file.source.status)) co_return CaptureItem(CaptureFailed{*failure});
  }
  co_return CaptureItem(CaptureEnd{});
}

}  // namespace

std::span<const float> samples_of(const SampleBlock& block) {
  if (!block) return {};
  return {block->data(), block->size()};
}

asio::awaitable<std::optional<CaptureItem>> next_capture_item(std::optional<RunCapture>& capture,
                                                             CaptureCursor& cursor, core::Clock& clock,
                                                             const DiagnosticLine& diagnostic, std::stop_token stop) {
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

}  // namespace omvi::session
