// The sound server as core code sees it: devices, defaults, per-program streams,
// change notifications and capture/playback streams. The Linux realisation lives
// in platform/pulse (PulseAudio); core code includes only this header.
//
// Identifiers follow the sound server: a device's `name` is its stable id, its
// `description` the friendly name shown to users. Every call that talks to the
// server is bounded by a time-out and returns an error instead of hanging when
// the server is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace omvi::audio::device {

inline constexpr std::uint32_t kInvalidIndex = 0xffffffffu;

enum class DeviceErrorKind {
  unavailable,  // no server, or the connection is gone
  timed_out,    // the server did not answer in time
  not_found,    // no such device, stream or card
  refused,      // the server refused the request (not writable, bad argument)
  failed,       // anything else
};

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::failed;
  std::string message;
};

template <typename T>
using DeviceResult = Result<T, DeviceError>;

using Properties = std::map<std::string, std::string>;

// Returns the property's value, or the empty text when it is absent.
std::string property(const Properties& props, const std::string& key);

// The stream sample formats the server knows, as the device reports them.
enum class ServerSampleFormat { u8, s16, s24, s24_32, s32, f32, alaw, ulaw, unknown };

struct ServerInfo {
  std::string server_name;
  std::string server_version;
  std::string default_sink_name;
  std::string default_source_name;
  std::uint32_t sample_rate_hz = 0;
};

struct PortInfo {
  std::string name;
  std::string description;
  bool available = true;  // false when the server knows the port is unplugged
};

struct DeviceInfo {
  std::uint32_t index = kInvalidIndex;
  std::string name;
  std::string description;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t num_channels = 0;
  ServerSampleFormat sample_format = ServerSampleFormat::unknown;
  std::uint32_t card_index = kInvalidIndex;
  std::optional<PortInfo> active_port;
  bool running = true;  // false once the device is being removed
  Properties properties;
};

struct SinkInfo : DeviceInfo {
  std::string monitor_source_name;
};

struct SourceInfo : DeviceInfo {
  // The sink this source monitors, or kInvalidIndex for a real capture device.
  std::uint32_t monitor_of_sink = kInvalidIndex;
  bool is_monitor() const { return monitor_of_sink != kInvalidIndex; }
};

// A playing stream of some program (render session).
struct SinkInputInfo {
  std::uint32_t index = kInvalidIndex;
  std::uint32_t sink_index = kInvalidIndex;
  std::uint32_t client_index = kInvalidIndex;
  std::string name;
  bool corked = false;
  bool muted = false;
  bool volume_writable = true;
  float volume_linear = 1.0f;  // the loudest channel's gain
  std::vector<float> channel_volumes_linear;  // each channel's gain, in channel order
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t num_channels = 0;
  Properties properties;
  // application.process.id, when the program stated one.
  std::optional<int> process_id() const;
};

// A recording stream of some program (capture session).
struct SourceOutputInfo {
  std::uint32_t index = kInvalidIndex;
  std::uint32_t source_index = kInvalidIndex;
  std::uint32_t client_index = kInvalidIndex;
  std::string name;
  bool corked = false;
  Properties properties;
  std::optional<int> process_id() const;
};

struct CardProfile {
  std::string name;
  std::string description;
  bool available = true;
  std::uint32_t priority = 0;
};

struct CardInfo {
  std::uint32_t index = kInvalidIndex;
  std::string name;
  std::string active_profile;
  std::vector<CardProfile> profiles;
  Properties properties;
};

// Change notifications.
enum class AudioFacility { sink, source, sink_input, source_output, card, server, client };
enum class AudioChange { added, changed, removed };
struct AudioEvent {
  AudioFacility facility = AudioFacility::server;
  AudioChange change = AudioChange::changed;
  std::uint32_t index = kInvalidIndex;
};
// Delivered on the server connection's own thread: copy what is needed and
// return; never call back into the AudioSystem from it. A lost connection is
// reported as {server, removed}.
using AudioEventHandler = std::function<void(const AudioEvent&)>;

// Dropping it ends the subscription; the handler is not called afterwards.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

// Stream callbacks run on the server connection's real-time thread. They copy
// and return: no allocation, no lock a slow thread may hold, no logging.
struct RecordCallbacks {
  // Interleaved float32 frames; `interleaved.size()` is a multiple of the
  // channel count.
  std::function<void(std::span<const float> interleaved)> on_data{};
  // The server reported a hole of `frames` frames in the recording; on_data
  // then gets that many frames of silence. Optional.
  std::function<void(std::size_t frames)> on_hole{};
  // The stream failed (device removed, server gone). Called at most once.
  std::function<void()> on_error{};
};

struct RecordStreamConfig {
  // Source name; empty means the server's default source.
  std::string device;
  std::uint32_t sample_rate_hz = 48000;
  std::uint32_t num_channels = 1;
  // Wanted latency; the server is asked to deliver fragments of this size.
  std::uint32_t fragment_ms = 10;
  // Stay on this device: when it goes away the stream fails instead of moving.
  bool dont_move = true;
  // Record only this sink input (another program's stream) from its sink's monitor.
  std::optional<std::uint32_t> monitor_sink_input;
  std::string stream_name = "Omvi capture";
};

class RecordStream {
 public:
  // Closes the stream; no callback runs after the destructor returns. Control thread.
  virtual ~RecordStream() = default;
  // The device the stream ended up on (source name). Any thread.
  virtual std::string device_name() const = 0;
  virtual std::uint32_t sample_rate_hz() const = 0;
  virtual std::uint32_t num_channels() const = 0;
};

struct PlaybackCallbacks {
  // Fill `interleaved` completely (write silence when there is nothing to play).
  // `delay` is how long until the block's first frame is heard (0 while the
  // server has not reported its timing yet).
  std::function<void(std::span<float> interleaved, std::chrono::microseconds delay)> on_need;
  std::function<void()> on_error;
};

struct PlaybackStreamConfig {
  std::string device;  // sink name; empty: the default sink
  std::uint32_t sample_rate_hz = 48000;
  std::uint32_t num_channels = 1;
  std::uint32_t latency_ms = 40;
  bool dont_move = false;
  std::string stream_name = "Omvi playback";
};

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  virtual std::string device_name() const = 0;
  virtual std::uint32_t sample_rate_hz() const = 0;
  virtual std::uint32_t num_channels() const = 0;
};

// The sound server. All methods may be called from any thread but the
// connection's own (from inside a callback they fail with `refused`).
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual DeviceResult<ServerInfo> server_info() = 0;
  virtual DeviceResult<std::vector<SinkInfo>> sinks() = 0;
  virtual DeviceResult<std::vector<SourceInfo>> sources() = 0;
  virtual DeviceResult<std::vector<SinkInputInfo>> sink_inputs() = 0;
  virtual DeviceResult<std::vector<SourceOutputInfo>> source_outputs() = 0;
  virtual DeviceResult<std::vector<CardInfo>> cards() = 0;

  virtual DeviceResult<SourceInfo> source_by_name(const std::string& name) = 0;
  virtual DeviceResult<SinkInfo> sink_by_name(const std::string& name) = 0;

  virtual DeviceResult<void> set_default_source(const std::string& name) = 0;
  virtual DeviceResult<void> set_default_sink(const std::string& name) = 0;
  virtual DeviceResult<void> set_card_profile(const std::string& card_name, const std::string& profile) = 0;

  // Linear gain of another program's stream (1.0 = unchanged).
  virtual DeviceResult<float> sink_input_volume(std::uint32_t index) = 0;
  // Scales the stream's channels so that the loudest one gets `linear`: the
  // balance between them stays. Fails with `refused` when the stream's volume
  // is not writable.
  virtual DeviceResult<void> set_sink_input_volume(std::uint32_t index, float linear) = 0;

  // Registers the handler and returns at once (no round trip to the server;
  // the subscription outlives reconnections), so unlike the other methods it
  // may also be called from a runtime worker.
  virtual DeviceResult<std::unique_ptr<Subscription>> subscribe(AudioEventHandler handler) = 0;

  virtual DeviceResult<std::unique_ptr<RecordStream>> open_record(const RecordStreamConfig& config,
                                                                  RecordCallbacks callbacks) = 0;
  virtual DeviceResult<std::unique_ptr<PlaybackStream>> open_playback(const PlaybackStreamConfig& config,
                                                                      PlaybackCallbacks callbacks) = 0;
};

}  // namespace omvi::audio::device
