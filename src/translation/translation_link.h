// A live run's line to the translation service: three channels between the
// run's session loop and one background translation task.
//
//   auto link = start_translation_task(runtime, params);
//   link.audio.try_send(frame);                      // never waits; full: the frame is lost
//   link.control.try_send(kLinkCancel);              // or co_await link.control.send(kLinkFinish)
//   while (auto e = co_await link.events.recv()) ... // until Ended or the channel closes
//
// The task ends with exactly one `Ended` (both fields absent for a normal
// end), or silently when the events receiver is dropped. Dropping the audio
// sender asks the service to finish (or to cancel when a cancel byte waits);
// dropping the control sender ends the task at its next restart wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "translation/audio_frame.h"
#include "translation/stream_connection.h"
#include "translation/translation_params.h"

namespace boost::asio::ssl {
class context;
}

namespace omvi::translation {

namespace translation_event {
// Once, when the task starts.
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
// The link quality: the stream's byte unchanged (0 on time, 1 late,
// 2 unanswered, 3 unsent, 4 connection up), or kSignalReplacing before the
// task replaces a session that lost its connection. Playback reads 0 as
// healthy, 4 as reset and any other value as weak.
struct Signal {
  std::uint8_t code = 0;
  bool operator==(const Signal&) const = default;
};
// The first "ready" of each service session.
struct Live {
  bool operator==(const Live&) const = default;
};
// A failed service session is being replaced; the user's status text.
struct Reconnecting {
  std::string message;
  bool operator==(const Reconnecting&) const = default;
};
// One utterance as known so far. id is "g{generation}-{item_id}"; final is
// the flag of the latest translated text; source stays absent until a source
// text arrives, translation empty until a translated one does.
struct Transcript {
  bool final = false;
  std::optional<std::string> source;
  std::string id;
  std::string translation;
  bool operator==(const Transcript&) const = default;
};
// A frame of translated speech (24 kHz mono).
struct Audio {
  std::vector<std::int16_t> samples;
  bool operator==(const Audio&) const = default;
};
struct Discontinuity {
  bool operator==(const Discontinuity&) const = default;
};
// Input frames that never reached the service.
struct FramesLost {
  std::uint64_t count = 0;
  bool operator==(const FramesLost&) const = default;
};
// Input sent on a failed connection may not have reached the service.
struct GapPossible {
  bool operator==(const GapPossible&) const = default;
};
// The service moves the stream to a new connection.
struct Resuming {
  bool operator==(const Resuming&) const = default;
};
struct MinutesLow {
  double minutes_left = 0.0;
  bool operator==(const MinutesLow&) const = default;
};
// The last event of the link: both absent for a normal end, both present
// (the user's text and the error code) for an end on an error.
struct Ended {
  std::optional<std::string> message;
  std::optional<std::string> code;
  bool operator==(const Ended&) const = default;
};
}  // namespace translation_event

// The tags are the variants' order (0 Connecting ... 11 Ended).
using TranslationEvent =
    std::variant<translation_event::Connecting, translation_event::Signal, translation_event::Live,
                 translation_event::Reconnecting, translation_event::Transcript, translation_event::Audio,
                 translation_event::Discontinuity, translation_event::FramesLost, translation_event::GapPossible,
                 translation_event::Resuming, translation_event::MinutesLow, translation_event::Ended>;

inline constexpr std::uint8_t kSignalReplacing = 5;

// One input frame: 480 samples of 24 kHz mono (20 ms), in place, so that
// the link, the task's replay copy and the stream session's input pass it on
// without allocating.
using LinkFrame = FrameSamples;

// The control bytes.
inline constexpr std::uint8_t kLinkFinish = 0;
inline constexpr std::uint8_t kLinkCancel = 1;

inline constexpr std::size_t kLinkAudioCapacity = 500;  // 10 s
inline constexpr std::size_t kLinkControlCapacity = 4;

// The session loop's ends of one link.
struct TranslationLink {
  core::Sender<LinkFrame> audio;          // bounded, 500
  core::Sender<std::uint8_t> control;     // bounded, 4
  core::Receiver<TranslationEvent> events;  // unbounded
};

// What the task runs on besides the runtime. A live run leaves everything
// at its default; tests and benchmarks set a clock, a TLS context that
// trusts their certificate, or shorter connection settings.
struct TranslationTaskOptions {
  core::Clock* clock = &core::steady_clock();  // restart waits, the stale rule, the drain; must outlive the task
  std::shared_ptr<boost::asio::ssl::context> tls;  // for wss; the system's roots when null
  StreamConnectionSettings connection;
  core::Logger log{"translation"};
};

// The task's own ends of a link.
struct TranslationTaskEnds {
  core::Receiver<LinkFrame> audio;
  core::Receiver<std::uint8_t> control;
  core::Sender<TranslationEvent> events;
};

// Makes the three channels with their capacities.
std::pair<TranslationLink, TranslationTaskEnds> make_translation_link();

// Makes the link and spawns its translation task on `runtime`, detached: the
// caller steers and observes it only through the link. Any thread.
TranslationLink start_translation_task(core::Runtime& runtime, TranslationParams params,
                                       TranslationTaskOptions options = {});

}  // namespace omvi::translation
