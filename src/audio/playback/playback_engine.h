// The playback engine: plays the translated speech of a live run on the
// system's default output device.
//
// The session sends 24 kHz mono chunks and control messages (PlaybackMessage)
// through the handle, reads PlaybackShared, optionally receives the published
// (weak, holding) pairs, and stops the engine by dropping the handle.
//
// One thread, "omvi-playback", passes every 5 ms (on the injected clock): it
// follows the default output device, takes in the messages, lets the playback
// gate hold or cut the queued speech, compresses time when too much is queued,
// converts 24 kHz to the device rate and keeps about 100 ms queued in the
// lock-free ring that the device callback drains through OutputMixer.
//
// Device: the server's default sink, opened by name at its own rate and channel
// count in float32 with a server buffer of about 20 ms. The stream stays on that
// sink: the engine follows the default itself, checking it whenever the server
// announces a change of its defaults or sinks (without a subscription it polls
// every second, every 75 ms while the passthrough is on); when the stream fails or the default
// changes, a new stream is opened and the samples not yet played move to it,
// resampled when the rate differs, while the old stream (if it still works)
// plays out what the server already holds of it. A failed open sets no_output, writes
// "playback: ..." and is retried every 500 ms.
//
// Samples that are not finite (NaN, infinities) play as silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/device/audio_system.h"
#include "audio/playback/playback_shared.h"
#include "audio/playback/voice_path.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/oneshot.h"
#include "core/result.h"

namespace omvi::audio::playback {

inline constexpr auto kPlaybackPass = std::chrono::milliseconds(5);
inline constexpr auto kPlaybackStartTimeout = std::chrono::seconds(5);
inline constexpr auto kDeviceCheckInterval = std::chrono::seconds(1);
inline constexpr auto kPassthroughDeviceCheckInterval = std::chrono::milliseconds(75);
inline constexpr auto kDeviceRetryInterval = std::chrono::milliseconds(500);
inline constexpr std::uint32_t kOutputLatencyMs = 20;
// How long a replaced stream that still works stays open after the device
// change: the server plays out what it already holds of it.
inline constexpr auto kRetiringStreamGrace = std::chrono::milliseconds(500);

// A chunk of translated speech: 24 kHz mono, nominally -1..1. `sent_at` is
// stamped by the sender when it builds the message (the chunk's arrival time).
struct PlaybackAudio {
  std::vector<float> samples;
  core::Clock::time_point sent_at;
};
// The stream has ended: play everything that remains, no holds or cuts any more.
struct PlaybackPlayAll {};
// Drop everything queued or buffered, then fire `ack`.
struct PlaybackFlush {
  core::OneShotSender<std::monostate> ack;
};
// Link quality: 0 healthy, 4 connection (re)established, anything else weak.
struct PlaybackSignal {
  std::uint8_t value = 0;
};
using PlaybackMessage = std::variant<PlaybackAudio, PlaybackPlayAll, PlaybackFlush, PlaybackSignal>;

// What the engine publishes to the session whenever it changes.
struct PlaybackState {
  bool weak = false;
  bool holding = false;  // output held or waiting for a pause
  bool operator==(const PlaybackState&) const = default;
};

// Owns the engine. Dropping it sets stop, joins the thread, then drops the sender.
class PlaybackHandle {
 public:
  PlaybackHandle(core::Sender<PlaybackMessage> sender, std::shared_ptr<PlaybackShared> shared,
                 core::NamedThread thread);
  PlaybackHandle(PlaybackHandle&&) noexcept = default;
  PlaybackHandle& operator=(PlaybackHandle&&) noexcept = default;
  ~PlaybackHandle();

  // Any thread. Fails only once the engine has stopped.
  bool send(PlaybackMessage message);
  // Stamps sent_at = now, counts the message in flight and sends it (takes the
  // count back when the send fails). Any thread.
  bool send_audio(std::vector<float> samples);

  const core::Sender<PlaybackMessage>& sender() const { return sender_; }
  PlaybackShared& shared() const { return *shared_; }
  const std::shared_ptr<PlaybackShared>& shared_ptr() const { return shared_; }

 private:
  void stop();

  core::Sender<PlaybackMessage> sender_;
  std::shared_ptr<PlaybackShared> shared_;
  core::NamedThread thread_;
};

// Control thread. Starts "omvi-playback" and waits (at most 5 s) until the
// output stream runs. Errors: "no audio output", the sound server's own text,
// or "audio output didn't start".
Result<PlaybackHandle, std::string> start_playback(std::shared_ptr<device::AudioSystem> audio, core::Clock& clock,
                                                   std::shared_ptr<std::atomic<bool>> muted,
                                                   std::shared_ptr<std::atomic<std::uint8_t>> voices_volume,
                                                   std::optional<core::Sender<PlaybackState>> state_sender,
                                                   core::LogSink& log = core::null_log_sink());

}  // namespace omvi::audio::playback
