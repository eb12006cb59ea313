// The processing loop of a full capture: pairs microphone chunks with
// reference (system-audio) chunks from the two source supervisors, aligns them
// with the delay estimator, removes the loudspeaker's echo from the microphone
// and hands every pair to the consumer as a FrameEvent, together with the
// sources' start and failure reports. While both sources are down it keeps the
// consumer's timeline running with silent frames.
//
// Pairing, per received message:
//   - microphone not live: reference chunks leave at once, with zeros for the
//     microphone (nothing leaves when neither source is live);
//   - reference not live: microphone chunks leave at once, with zeros for the
//     reference;
//   - both live: chunks leave in pairs; a chunk whose partner has not come
//     waits up to four chunks: at five queued, the oldest leaves with zeros.
//   Each queue holds at most 30 chunks (a 31st drops the oldest).
//
// Per pair, while both sources are live and echo cancellation runs: the raw
// pair feeds the estimator, an alignment change resets the canceller (all
// but a small move of the lock, see sync_estimator.h), both streams pass the
// estimator's delay lines and the canceller runs on the aligned pair. `mic`
// and `speaker` of the frame are always the undelayed signals;
// `mic_echo_cancelled` lags `mic` by the canceller's latency (511 samples)
// plus whatever delay the alignment puts on the microphone.
//
// Silence: when a failure leaves neither source live and a pair had been
// formed before, a SilenceClock starts at that last pair; on every tick of the
// chunk interval (missed ticks are skipped), and once more before the next
// SourceStarted, silent frames bring the samples sent up to
// rate × time elapsed.
//
// The wait: the message channel and the cancellation token ring one wake-up
// (core/wakeup.h), registered once; a pass with nothing ready waits on it
// alone, up to the next tick while silence is owed. What is ready is chosen at
// random. Frames go out with try_send while the consumer's channel has room,
// and their blocks come from a pool used again, so a chunk that meets a
// waiting loop allocates nothing (the echo canceller's own run aside).
//
// Every timer runs on the injected clock. One task, one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "audio/aec/echo_canceller.h"
#include "audio/capture/capture_records.h"
#include "audio/sync/sync_estimator.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"

namespace omvi::audio::pipeline {

// Capacity of the consumer's event channel.
inline constexpr std::size_t kCaptureEventCapacity = 32;
// A source's queue never holds more chunks than this.
inline constexpr std::size_t kPairQueueLimit = 30;
// With both sources live, a chunk leaves without its partner once this many
// chunks of its source wait (it waited four chunks for the partner).
inline constexpr std::size_t kPartnerWaitChunks = 5;
static_assert(kPartnerWaitChunks <= kPairQueueLimit);

// Builds a canceller when echo cancellation is switched on (at set-up too);
// none when it cannot be built. It must not build ONNX Runtime sessions on the
// calling (runtime) thread: the default loads the models once per process on
// the blocking pool (echo_models.h). Runtime thread.
using CancellerFactory = std::function<boost::asio::awaitable<std::optional<aec::EchoCanceller>>()>;
// A fresh estimator at the capture rate. Runtime thread.
using EstimatorFactory = std::function<sync::SyncEstimator(std::uint32_t sample_rate_hz)>;

struct ProcessingLoopOptions {
  core::Clock* clock = nullptr;  // the steady clock when null
  core::LogSink* log = nullptr;
  CancellerFactory canceller;    // none: echo cancellation never runs
  EstimatorFactory estimator;    // none: sync::new_sync_estimator
};

// The shared echo-cancellation switch: written by any thread, read by the loop
// once per received message.
using EchoFlag = std::shared_ptr<std::atomic<bool>>;

// Runs until `cancel` is requested, the consumer is gone (a send fails) or the
// message channel is closed and empty (both supervisors ended). Never cancels
// `cancel` itself. Runtime thread.
boost::asio::awaitable<void> run_processing_loop(core::Sender<capture::CaptureEvent> events, std::stop_token cancel,
                                                 std::uint32_t sample_rate_hz, std::size_t chunk_size,
                                                 EchoFlag echo_flag, core::Receiver<capture::SourceEvent> messages,
                                                 ProcessingLoopOptions options);

}  // namespace omvi::audio::pipeline
