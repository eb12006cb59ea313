// The heart of a translating run. It opens the link to the translation
// service and then waits on seven sources at once, handling one at a time:
// the stop signal, pause changes, a 20 ms ducking tick, a 250 ms input-gap
// tick, captured audio, the playback's network state and the translation
// task's events. Captured audio goes out as 480-sample frames without ever
// waiting on the service; while paused it goes out as silence of the same
// length, and a resume replaces the service session. The run ends on a stop,
// a capture failure, the service's end of the link, or a link that went
// away; each end reports one last status and releases the run in order.
//
// The wait is fair (each turn looks at the sources starting at a random one)
// and takes from a source only what it handles. Every source rings one
// wake-up (core/wakeup.h), registered once at the start: a turn with nothing
// ready waits on that wake-up alone, up to the next tick, so a chunk that
// meets a waiting loop costs one wake-up and no allocation of the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/playback/playback_engine.h"
#include "core/channel.h"
#include "core/oneshot.h"
#include "core/watch.h"
#include "session/capture_item.h"
#include "session/engine_events.h"
#include "session/input_gap.h"
#include "session/run_slot.h"
#include "session/session_services.h"
#include "session/start_options.h"
#include "translation/translation_params.h"

namespace omvi::session {

inline constexpr auto kDuckTick = std::chrono::milliseconds(20);
inline constexpr auto kGapTick = std::chrono::milliseconds(250);
inline constexpr auto kLevelsInterval = std::chrono::milliseconds(50);
// A wedged playback thread must not freeze the loop on a pause change.
inline constexpr auto kFlushAckWait = std::chrono::seconds(2);
inline constexpr auto kPlayOutLimit = std::chrono::seconds(30);
inline constexpr auto kPlayOutPoll = std::chrono::milliseconds(50);
// Closing "omvi-duck" waits this long for its restore, then lets it run on.
inline constexpr auto kDuckCloseWait = std::chrono::seconds(3);
// With the fallback capture, louder input while the voice plays may have
// been speech that is lost under the silence sent in its place.
inline constexpr float kFallbackLoudRms = 0.004f;

// What start-up hands to the loop. Not an aggregate: the loop takes it by
// value (GCC 12 may destroy aggregate coroutine arguments twice).
struct SessionLoopInputs {
  SessionLoopInputs() {}
  EmitContext emit;
  StartOptions options;
  translation::TranslationParams params;
  std::optional<audio::playback::PlaybackHandle> playback;
  core::Receiver<audio::playback::PlaybackState> playback_state;
  std::optional<RunCapture> capture;
  bool tap_fallback = false;  // the run captures the whole output, the translated voice included
  MutedFlag muted;
  core::WatchReceiver<PauseState> pause;
  core::OneShotReceiver<bool> stop;
};

// A sample in [-1, 1] as a 16-bit sample: clamped, scaled by 32767,
// truncated toward zero; not a number gives 0. Any thread.
std::int16_t to_frame_sample(float x);

// Hands translated speech to playback: converted (x / 32768), counted in
// flight and sent; the count is taken back when the playback has gone.
// Session loop's task.
void queue_voice_audio(audio::playback::PlaybackHandle& playback, const std::vector<std::int16_t>& samples);

// The ducking level for a voices volume: round(min(v / 100, 1) · 100) / 100.
float duck_level(std::uint8_t volume);

// Runs one translating run to its end. Never fails by itself (a fault
// escapes as an exception for the session task). Runtime thread; `services`
// lives as long as the loop.
boost::asio::awaitable<void> session_loop(std::shared_ptr<const SessionServices> services,
                                          std::unique_ptr<SessionLoopInputs> inputs);

}  // namespace omvi::session
