// Stand-ins for the session's neighbours in tests: a recording playback that
// acknowledges Flush (or holds the acknowledgement), a link factory that
// keeps the task's ends of every link, a recording duck thread, and the
// recorders of engine payloads, analytics events and diagnostic lines.
// Header-only; used by the session's own tests.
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
    while (!stop.stop_requested()) {
      auto m = messages->recv_for(std::chrono::milliseconds(5), stop);
      if (!m) {
        if (m.error() == core::ChannelError::closed) return;
        continue;
      }
      if (auto* a = std::get_if<PlaybackAudio>(&*m)) {
        log->audio.add(a->samples);
        log->messages.add("audio");
        shared->in_flight.fetch_sub(1);
      } else if (std::holds_alternative<PlaybackPlayAll>(*m)) {
        log->messages.add("play_all");
      } else if (auto* f = std::get_if<PlaybackFlush>(&*m)) {
        if (log->ack_flush) {
          (void)f->ack.send({});
        } else {
          std::lock_guard lock(log->held_mutex);
          log->held_acks.push_back(std::move(f->ack));
        }
        log->messages.add("flush");
      } else if (auto* s = std::get_if<PlaybackSignal>(&*m)) {
        log->messages.add("signal " + std::to_string(s->value));
      }
    }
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

}  // namespace omvi::session::testing
