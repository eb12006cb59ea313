// "Speak for me": the pages' option to have the user's own speech translated
// for the other person. This version of Omvi starts no talk task: turning the
// option on is refused, turning it off stops a running task when there is one
// (none is ever stored today; the stop path is what a stored task goes
// through). The quit task stops a running task the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "core/result.h"
#include "session/glossary.h"

namespace omvi::session {

// The options of set_speak_for_me, from an object or from an array in this
// order (the first four present, micDevice and translationUrl may be null; at
// most six).
struct TalkStart {
  std::string your_lang;
  std::string their_lang;
  std::optional<std::string> mic_device;
  std::optional<std::string> translation_url;
  std::optional<std::string> context;
  std::vector<GlossaryEntry> glossary;

  bool operator==(const TalkStart&) const = default;
};

// The error text says what is wrong ("missing field `theirLang`"); the caller
// puts the command's argument wording in front of it. Any thread.
Result<TalkStart, std::string> read_talk_start(const core::Json& value);

// A running talk task: sending true on `stop` asks it to stop; `done`
// completes when it has finished.
struct TalkTask {
  std::optional<core::OneShotSender<bool>> stop;
  core::OneShotReceiver<std::monostate> done;
};

inline constexpr auto kTalkStopWait = std::chrono::seconds(15);
inline constexpr const char* kSpeakForMeUnavailable = "Speak for me is not in this version of Omvi";

// One for the program, among the managed states.
struct TalkState {
  explicit TalkState(core::Clock& clock = core::steady_clock()) : clock(clock) {}

  // The ticket of the latest set_speak_for_me call; only grows.
  std::atomic<std::uint64_t> generation{0};
  // The running talk task; empty when none runs. Held across stop_talk.
  core::AsyncMutex<std::optional<TalkTask>> running;
  // Times the wait for a stopping task.
  core::Clock& clock;
};

// The refusal of turning the option on: {"message": ..., "action": null}.
core::Json speak_for_me_refusal();

// Asks the task to stop and waits until it has finished, at most
// kTalkStopWait on `clock`; then drops it. The caller holds the lock of
// `running`. Runtime thread.
boost::asio::awaitable<void> stop_talk(TalkTask task, core::Clock& clock);

// The body of set_speak_for_me once its arguments have been read: null, or
// the refusal as the error value. The latest call wins: a call overtaken by a
// newer one answers null. Runtime thread.
boost::asio::awaitable<Result<core::Json, core::Json>> set_speak_for_me(TalkState& state, bool on);

// The quit task's step: takes out a running task and stops it, holding the
// lock of `running` meanwhile. Runtime thread.
boost::asio::awaitable<void> stop_running_talk(TalkState& state);

}  // namespace omvi::session
