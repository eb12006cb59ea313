// One service session of the translation stream, from its first connection
// to its end.
//
// The task numbers the input frames, keeps the last 500 in a replay ring,
// runs one stream connection (and one more per "reconnect" the service asks
// for), decodes the service's events and speech, forwards the control word
// and waits at most 40 s for the end after it. It ends with exactly one of:
// `Failed` (after `UnsentFrames` when audio may not have reached the
// service), `StreamClosed` after the service's "ended", or nothing when its
// input is closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "translation/replay_frames.h"
#include "translation/service_http.h"
#include "translation/service_request.h"
#include "translation/stream_connection.h"
#include "translation/stream_message.h"
#include "translation/translation_params.h"

namespace omvi::translation {

namespace session_input {
struct Audio {
  FrameSamples samples;  // 24 kHz mono
};
struct Control {
  ControlWord word;
};
}  // namespace session_input

using SessionInput = std::variant<session_input::Audio, session_input::Control>;

namespace stream_event {
// A probe verdict of the connection in use (0 on time, 1 late, 2 unanswered,
// 3 unsent) or kConnectionUp (4, probe_state.h).
struct NetworkSignal {
  std::uint8_t value = 0;
  bool operator==(const NetworkSignal&) const = default;
};
struct FramesDropped {
  std::uint64_t count = 0;
  bool operator==(const FramesDropped&) const = default;
};
struct Speech {
  std::vector<std::int16_t> samples;  // 480
  bool operator==(const Speech&) const = default;
};
struct Reconnecting {
  bool operator==(const Reconnecting&) const = default;
};
struct Resumed {
  bool operator==(const Resumed&) const = default;
};
struct StreamClosed {
  std::optional<std::uint16_t> close_code;
  bool operator==(const StreamClosed&) const = default;
};
struct Failed {
  std::string code;
  bool operator==(const Failed&) const = default;
};
}  // namespace stream_event

// In this order of tags: Ready, NetworkSignal, Transcript, Lag,
// Discontinuity, FramesDropped, UnsentFrames, Speech, Reconnecting,
// MinutesLow, Resumed, Error, Ended, StreamClosed, Failed.
using StreamEvent =
    std::variant<message::Ready, stream_event::NetworkSignal, message::Transcript, message::Lag, message::Discontinuity,
                 stream_event::FramesDropped, UnsentFrames, stream_event::Speech, stream_event::Reconnecting,
                 message::MinutesLow, stream_event::Resumed, message::Error, message::Ended, stream_event::StreamClosed,
                 stream_event::Failed>;

inline constexpr std::size_t kReplayRingFrames = 500;  // 10 s

// What the session's connections and its session re-read run on.
struct StreamSessionContext {
  StreamConnectionContext connection;
  std::shared_ptr<const net::HttpClient> client;  // the session re-read after a refused resume
  boost::asio::any_io_executor pool;        // blocking pool of that request
};

// Seconds from now until the connect deadline of a session expiring at
// `expires_at` (Unix seconds): clamp(expires_at - now_unix, 5, 120).
std::int64_t connect_deadline_seconds(std::int64_t expires_at, std::int64_t now_unix);

// The task. Run it on the context's executor (detached); everything it does
// is told on `events`. Any coroutine.
boost::asio::awaitable<void> stream_session_task(StreamSessionContext context, SessionInfo session,
                                                 TranslationParams params, core::Receiver<SessionInput> input,
                                                 core::Sender<StreamEvent> events);

}  // namespace omvi::translation
