// Stand-ins for the session's neighbours in tests: a recording playback that
// acknowledges Flush (or holds the acknowledgement), a link factory that
// keeps the task's ends of every link, a recording duck thread, and the
// recorders of engine payloads, analytics events and diagnostic lines; the
// stand-in neighbours of a start (playback, capture, tap, microphone, link)
// and a start that waits for its answer.
// Header-only; used by the session's tests.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/playback/playback_engine.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/named_thread.h"
#include "core/oneshot.h"
#include "session/run_session.h"
#include "session/session_services.h"
#include "translation/translation_link.h"

namespace omvi::session::testing {

// Thread-safe list of whatever a stand-in saw.
template <typename T>
class Recorded {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

// What the recording playback took, in order: "audio", "play_all",
// "flush", "signal N".
struct PlaybackLog {
  Recorded<std::string> messages;
  Recorded<std::vector<float>> audio;
  std::atomic<bool> ack_flush{true};
  std::mutex held_mutex;
  std::vector<core::OneShotSender<std::monostate>> held_acks;  // when ack_flush is false

  void release_acks() {
    std::lock_guard lock(held_mutex);
    for (auto& a : held_acks) (void)a.send({});
    held_acks.clear();
  }
};

inline audio::playback::PlaybackHandle recording_playback(core::Clock& clock, MutedFlag muted, VolumeCell volume,
                                                          std::shared_ptr<PlaybackLog> log) {
  using namespace audio::playback;
  auto [tx, rx] = core::make_unbounded_channel<PlaybackMessage>();
  auto shared = std::make_shared<PlaybackShared>(clock, std::move(muted), std::move(volume));
  auto messages = std::make_shared<core::Receiver<PlaybackMessage>>(std::move(rx));
  core::NamedThread thread("test-playback", [messages, shared, log](std::stop_token stop) {
    const auto take = [&](PlaybackMessage& m) {
      if (auto* a = std::get_if<PlaybackAudio>(&m)) {
        log->audio.add(a->samples);
        log->messages.add("audio");
        shared->in_flight.fetch_sub(1);
      } else if (std::holds_alternative<PlaybackPlayAll>(m)) {
        log->messages.add("play_all");
      } else if (auto* f = std::get_if<PlaybackFlush>(&m)) {
        if (log->ack_flush) {
          (void)f->ack.send({});
        } else {
          std::lock_guard lock(log->held_mutex);
          log->held_acks.push_back(std::move(f->ack));
        }
        log->messages.add("flush");
      } else if (auto* s = std::get_if<PlaybackSignal>(&m)) {
        log->messages.add("signal " + std::to_string(s->value));
      }
    };
    while (!stop.stop_requested()) {
      auto m = messages->recv_for(std::chrono::milliseconds(5), stop);
      if (!m) {
        if (m.error() == core::ChannelError::closed) return;
        continue;
      }
      take(*m);
    }
    // What was sent before the handle was dropped is still taken, so a test
    // sees every message of a run that has ended.
    for (auto m = messages->try_recv(); m; m = messages->try_recv()) take(*m);
  });
  return PlaybackHandle(std::move(tx), std::move(shared), std::move(thread));
}

// Every link a run opened, with the task's ends kept for the test.
struct LinkFactory {
  std::mutex mutex;
  std::deque<translation::TranslationTaskEnds> ends;
  std::vector<translation::TranslationParams> params;

  std::function<translation::TranslationLink(translation::TranslationParams)> factory() {
    return [this](translation::TranslationParams p) {
      auto [link, task] = translation::make_translation_link();
      std::lock_guard lock(mutex);
      ends.push_back(std::move(task));
      params.push_back(std::move(p));
      return std::move(link);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
  translation::TranslationTaskEnds& at(std::size_t i) {
    std::lock_guard lock(mutex);
    return ends.at(i);
  }
};

// A duck thread that records the commands it receives ("on 0.35", "off")
// until its channel closes.
inline std::function<std::optional<core::NamedThread>(core::Receiver<audio::ducking::DuckCommand>)> recording_duck(
    std::shared_ptr<Recorded<std::string>> seen) {
  return [seen](core::Receiver<audio::ducking::DuckCommand> rx) -> std::optional<core::NamedThread> {
    auto commands = std::make_shared<core::Receiver<audio::ducking::DuckCommand>>(std::move(rx));
    return core::NamedThread("test-duck", [commands, seen](std::stop_token) {
      for (;;) {
        auto c = commands->recv_for(std::chrono::hours(1));
        if (!c) {
          if (c.error() == core::ChannelError::closed) break;
          continue;
        }
        if (auto* on = std::get_if<audio::ducking::DuckOn>(&*c)) {
          char text[32];
          std::snprintf(text, sizeof text, "on %.2f", on->level);
          seen->add(text);
        } else {
          seen->add("off");
        }
      }
      seen->add("closed");
    });
  };
}

// The neighbours of a start as stand-ins, installed into a run's services:
// a recording playback, scripted capture feeds (the test sends capture
// events), a tap whose chunks the test sends, a microphone that is not
// there, and a link factory. Each start is recorded ("full <mic>", "tap",
// "mic"); errors set before a start make that neighbour fail.
struct StandIns {
  Recorded<std::string> starts;
  Recorded<std::string> playbacks;
  Recorded<std::string> lines;
  LinkFactory links;
  std::shared_ptr<PlaybackLog> playback_log = std::make_shared<PlaybackLog>();
  std::vector<core::Sender<audio::capture::CaptureEvent>> feeds;
  core::Sender<audio::tap::TapChunk> tap_feed;
  std::optional<std::string> playback_error;
  std::optional<std::string> tap_error;

  // `runtime` must outlive the services' use.
  void install(SessionServices& services, core::Runtime& runtime) {
    services.runtime = &runtime;
    services.diagnostic = [this](const std::string& l) { lines.add(l); };
    services.start_link = links.factory();
    services.start_playback = [this](MutedFlag muted, VolumeCell volume, core::Sender<audio::playback::PlaybackState>)
        -> Result<audio::playback::PlaybackHandle, std::string> {
      playbacks.add("started");
      if (playback_error) return unexpected(*playback_error);
      return recording_playback(core::steady_clock(), std::move(muted), std::move(volume), playback_log);
    };
    services.start_capture = [this](audio::capture::CaptureConfig config) -> CaptureStart {
      starts.add("full " + config.mic_device.value_or("default"));
      auto channel = core::make_unbounded_channel<audio::capture::CaptureEvent>();
      feeds.push_back(std::move(channel.first));
      audio::pipeline::CaptureHandle handle;
      handle.frames = audio::pipeline::CaptureFrames(std::move(channel.second), std::stop_source{}, core::TaskHandle{});
      return handle;
    };
    services.start_tap = [this](core::Sender<audio::tap::TapChunk> tx, std::shared_ptr<audio::tap::TapStatus>)
        -> Result<std::shared_ptr<void>, std::string> {
      starts.add("tap");
      if (tap_error) return unexpected(*tap_error);
      tap_feed = std::move(tx);
      return std::shared_ptr<void>(std::make_shared<int>(0));
    };
    services.start_mic_capture = [this](std::optional<std::string>, std::uint32_t, std::size_t) -> CaptureStart {
      starts.add("mic");
      return unexpected(audio::capture::CaptureError(audio::capture::CaptureErrorKind::NoInputDevice));
    };
  }
};

// Runs a start on `runtime` and waits up to `limit` for its answer (none
// when it did not come). Payloads go to `events`.
inline std::optional<Result<void, std::string>> start_and_wait(core::Runtime& runtime,
                                                               std::shared_ptr<const SessionServices> services,
                                                               std::shared_ptr<AppState> state,
                                                               std::shared_ptr<Recorded<core::Json>> events,
                                                               StartOptions options,
                                                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto out = std::make_shared<std::optional<Result<void, std::string>>>();
  // The emit function is made before the co_await that uses it: GCC 12
  // destroys a lambda built inside a co_await expression twice.
  auto body = [](std::shared_ptr<const SessionServices> s, std::shared_ptr<AppState> st,
                 std::shared_ptr<Recorded<core::Json>> ev, StartOptions o,
                 std::shared_ptr<std::optional<Result<void, std::string>>> result) -> boost::asio::awaitable<void> {
    std::function<void(const core::Json&)> emit = [ev](const core::Json& p) { ev->add(p); };
    auto start = run_session(std::move(s), std::move(st), std::move(emit), std::move(o));
    *result = co_await std::move(start);
  };
  auto task = runtime.spawn("start", body(std::move(services), std::move(state), std::move(events), std::move(options), out));
  if (!task.join_for(limit)) return std::nullopt;
  return std::move(*out);
}

// The states of a run's "status" payloads, in order.
inline std::vector<std::string> states_of(const Recorded<core::Json>& events, const std::string& run_id) {
  std::vector<std::string> out;
  for (auto& p : events.all())
    if (p["type"] == "status" && p.value("run_id", "") == run_id) out.push_back(p["state"]);
  return out;
}

}  // namespace omvi::session::testing
