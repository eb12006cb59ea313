// The system-audio tap: what the other programs on the computer play (the far
// side of a call, a video), as 24 kHz mono chunks of 480 samples for a live
// run, without Omvi's own output.
//
// On PulseAudio this is a monitor set: one recording of each other program's
// playback stream (sink input), taken from its sink's monitor, 48 kHz stereo
// float in 10 ms fragments. Streams of Omvi's own process tree (the translated
// voice, the page sounds of the web view) are left out; streams that state no
// process are heard. A subscription adds new streams, drops removed ones and
// reopens a stream's recording after it moved to another sink (the server ends
// it on a move); a recording that could not be opened is tried again a second
// later. The device callbacks only copy (down-mixed) into a ring per
// stream, stamped with when the server delivered it (MonitorRing); a ring that
// was full drops what it held, so that a starved tap resumes with current audio.
//
// The "omvi-tap" thread wakes at least every 20 ms: it mixes the rings aligned
// at the block start (the block is as long as the shortest backlog of the
// streams that deliver, so no stream gets holes; one that delivers nothing for
// 30 ms stops holding the others back; a backlog is read whole, since on a busy
// machine audio comes late in bursts; a stream more than 100 ms ahead of the
// block loses the excess, counted), undoes the gain Omvi's ducking applied to
// each stream when the server delivered that audio (DuckGains), fills
// stretches of more than 60 ms without data with zeros marked as not real
// (while streams are open, only once a round trip to the server has shown that
// no audio was waiting in the connection), converts 48 -> 24 kHz and sends
// 480-sample chunks without waiting: a full channel drops the chunk (counted),
// a closed one ends the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/common/stream_format.h"
#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "audio/tap/duck_gains.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/oneshot.h"
#include "core/result.h"

namespace omvi::audio::tap {

inline constexpr std::uint32_t kTapRateHz = 48000;
inline constexpr auto kTapWake = std::chrono::milliseconds(10);
inline constexpr auto kTapGapAfter = std::chrono::milliseconds(60);
// How far one stream may run ahead of the others (a faster device clock).
inline constexpr std::size_t kTapSkewCap = kTapRateHz / 10;  // 100 ms
inline constexpr std::size_t kTapRingSamples = kTapRateHz;      // 1 s per stream
// Deliveries a ring stamps at once (the server delivers 10 ms at a time).
inline constexpr std::size_t kTapRingDeliveries = 1024;
inline constexpr auto kTapStartTimeout = std::chrono::seconds(5);
// When a stream whose recording could not be opened is tried again.
inline constexpr auto kTapReopenAfter = std::chrono::seconds(1);
// How long the mix waits for a stream that delivers later than the others.
inline constexpr auto kTapStreamWait = std::chrono::milliseconds(30);

struct TapChunk {
  std::array<float, common::kChunkSamples> samples{};
  core::Clock::time_point captured_at;
  std::uint64_t real = 0;  // samples that come from captured audio (the rest is gap filling)
};

// Shared with the session; the tap thread writes it.
struct TapStatus {
  void set_error(std::string text);
  std::optional<std::string> error() const;

  // 48 kHz samples lost before the mix: those a full stream ring refused and
  // those it held then, and the excess of a stream that ran ahead of the others.
  std::atomic<std::uint64_t> skipped_frames{0};
  std::atomic<std::uint64_t> dropped_samples{0};  // real samples of chunks the full channel refused
  // Holes: those the server reported, and a stream's recording reopened after
  // the server ended it (on a move to another sink).
  std::atomic<std::uint64_t> discontinuities{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;
};

struct TapSources {
  std::shared_ptr<device::AudioSystem> audio;
  std::shared_ptr<device::ProcessTable> processes;
  core::Clock* clock = nullptr;           // wakes, and the stamps of deliveries
  std::shared_ptr<DuckGains> duck_gains;  // may be null; on the same clock
  int own_pid = 0;                        // 0: this process
};

using TapStart = Result<std::monostate, std::string>;

// The thread body. Sends the start result on `started` (errors: "process
// loopback: {}"); ends on `stop`, a closed channel, or a lost server
// ("System audio capture stopped.", stored in the status).
void system_audio_capture_loop(TapSources sources, core::OneShotSender<TapStart> started,
                               core::Sender<TapChunk> chunks, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<TapStatus> status, core::LogSink& log);

// A running tap; dropping it sets the stop flag and joins the thread.
class SystemAudioTap {
 public:
  SystemAudioTap(std::shared_ptr<std::atomic<bool>> stop, core::NamedThread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  SystemAudioTap(SystemAudioTap&&) noexcept = default;
  SystemAudioTap& operator=(SystemAudioTap&&) noexcept = default;
  ~SystemAudioTap();

  bool finished() const { return thread_.finished(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  core::NamedThread thread_;
};

// Control thread. Starts "omvi-tap" and waits up to 5 s for its start result;
// "system audio didn't start" when none comes.
Result<SystemAudioTap, std::string> start_system_audio_tap(TapSources sources, core::Sender<TapChunk> chunks,
                                                           std::shared_ptr<TapStatus> status,
                                                           core::LogSink& log = core::null_log_sink());

}  // namespace omvi::audio::tap
