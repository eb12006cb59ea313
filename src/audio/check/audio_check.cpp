/*
 * Runs a short capture that reports input levels, and separately tracks the microphone loudness of
 * a longer one. audio_check starts the capture, then loops: it takes queued events without
 * blocking, and only when the queue is empty does it sleep on a wake-up shared by the stream and
 * the stop token. Frames become levels through mic_signal, block_rms and block_level. Once the
 * capture has started, a stop request, the deadline and the end of the stream all leave the loop
 * the same way, through the zero levels and the closing of the stream.
 */
#include "audio/check/audio_check.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "audio/common/level_scale.h"
#include "audio/common/stream_format.h"
#include "core/wakeup.h"

namespace omvi::audio::check {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultDuration = 4s;
constexpr auto kShortestDuration = 1s;
constexpr std::uint64_t kLongestSeconds = 30;
// Levels go out at most this often.
constexpr auto kEmitInterval = 50ms;

// A null block reads as an empty one, which the level functions turn into 0.
std::span<const float> samples_of(const capture::SampleBlock& block) {
  if (!block) return {};
  return {block->data(), block->size()};
}

}  // namespace

std::chrono::milliseconds check_duration(std::optional<std::uint64_t> seconds) {
  if (!seconds) return kDefaultDuration;
  if (*seconds == 0) return kShortestDuration;
  // The limit is applied before the conversion to a signed duration, so even the largest 64-bit
  // value gives 30 s and cannot overflow.
  return std::chrono::seconds(std::min(*seconds, kLongestSeconds));
}

float block_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// For example, −30 dBFS lies 30 dB above the floor of a 50 dB range and gives 0.6.
float block_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  return common::level_of_rms(block_rms(samples));
}

core::Json levels_payload(float mic, float system) {
  core::Json out = core::Json::object();
  out["type"] = "levels";
  // JSON has no NaN or infinity, so such a level is sent as an explicit null.
  out["mic"] = std::isfinite(mic) ? core::Json(mic) : core::Json(nullptr);
  out["system"] = std::isfinite(system) ? core::Json(system) : core::Json(nullptr);
  return out;
}

std::span<const float> mic_signal(const capture::FrameEvent& frame) {
  // Two tests are needed: the optional may be absent, and the block inside it may be null. Either
  // way the raw microphone is used.
  if (frame.mic_echo_cancelled && *frame.mic_echo_cancelled) return samples_of(*frame.mic_echo_cancelled);
  return samples_of(frame.mic);
}

std::string open_failure_text(const capture::CaptureError& error) {
  return "couldn't open audio capture: " + error.text();
}

CaptureStarter capture_starter(const pipeline::CaptureServices& services) {
  // Holds `services` by reference and builds a fresh configuration on each call.
  return [&services]() -> CaptureResult {
    capture::CaptureConfig config;
    config.mic_device = std::nullopt;
    config.chunk_size = common::kChunkSamples;
    config.sample_rate = common::kStreamSampleRateHz;
    config.echo_cancellation = true;
    return pipeline::start_capture(services, std::move(config));
  };
}

boost::asio::awaitable<Result<void, std::string>> audio_check(AudioCheckEnv env, std::optional<std::uint64_t> seconds,
                                                              std::stop_token stop) {
  core::Clock& clock = env.clock ? *env.clock : core::steady_clock();
  const core::Logger log(env.log ? *env.log : core::null_log_sink(), "audio check");
  // An environment without a starter is treated like a machine without an input device.
  auto started = env.start ? env.start() : CaptureResult(unexpected(capture::CaptureError(capture::CaptureErrorKind::NoInputDevice)));
  if (!started) co_return unexpected(open_failure_text(started.error()));
  auto handle = std::move(*started);

  const auto emit = [&env](float mic, float system) {
    if (env.emit) env.emit(levels_payload(mic, system));
  };
  // The stream and the stop token ring one wake-up, registered once; the
  // check waits on it alone, up to its deadline.
  const auto wake = std::make_shared<core::Wakeup>();
  handle.frames.set_wakeup(wake);
  const core::StopRing stop_ring(stop, wake);
  const auto deadline = clock.now() + check_duration(seconds);
  // Counting from the start means the first levels also wait a full interval. With 20 ms frames
  // they go out at 60 ms, the first frame at or past 50 ms.
  auto last_emit = clock.now();
  for (;;) {
    // The reset must come before the checks. A ring that arrives during them then stays set and
    // ends the wait at once; a reset placed after them could wipe it out and leave the check
    // asleep until its deadline.
    wake->reset();  // what rang so far is looked at below
    if (stop.stop_requested() || clock.now() >= deadline) break;
    auto next = handle.frames.try_next();
    if (!next) {
      if (next.error() != pipeline::FramesEnd::empty) break;  // the capture ended
      auto wait = wake->wait_until(clock, deadline);
      co_await std::move(wait);
      continue;
    }
    if (auto* frame = std::get_if<capture::FrameEvent>(&*next)) {
      const auto now = clock.now();
      // Frames inside the interval are consumed unmeasured, so a reported level is that of one
      // frame and not an average since the last report.
      if (now - last_emit >= kEmitInterval) {
        emit(block_level(mic_signal(*frame)), block_level(samples_of(frame->speaker)));
        last_emit = now;
      }
    } else if (auto* failed = std::get_if<capture::SourceFailedEvent>(&*next)) {
      log.warn(failed->error.text());
    } else if (auto* ended = std::get_if<capture::CaptureStoppedEvent>(&*next)) {
      // This event is only logged; the loop ends when the stream itself reports its end.
      log.warn(ended->error.text());
    }
  }
  emit(0.0f, 0.0f);
  handle.frames.close();
  co_return Result<void, std::string>();
}

boost::asio::awaitable<void> track_capture_level(pipeline::CaptureFrames frames, std::weak_ptr<LevelCell> cell) {
  for (;;) {
    auto next = co_await frames.next();
    // Locked after the wait, so the coroutine does not keep the cell alive while it sleeps. A
    // dropped cell is therefore noticed at the next event or at the end of the stream.
    auto target = cell.lock();
    if (!target) {
      frames.close();
      co_return;
    }
    if (!next) co_return;
    if (auto* frame = std::get_if<capture::FrameEvent>(&*next)) {
      // Relaxed order is enough because the float stands alone and no other data is published with
      // it.
      target->store(block_rms(mic_signal(*frame)), std::memory_order_relaxed);
    }
  }
}

}  // namespace omvi::audio::check
