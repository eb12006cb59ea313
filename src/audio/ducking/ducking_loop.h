// Ducking: while the translated voice speaks, every other program's playback
// plays at its own volume × the level the live session asks for, and gets its
// volume back afterwards.
//
// The "omvi-duck" thread of a live run reads DuckCommand messages. On: scan
// now and then at least every second (programs that start playing meanwhile
// are lowered within about a second). Off or the end of the channel: put every
// lowered stream back to its saved volume. Each new stream's saved volume is
// written to "turned-down.json" before the stream is lowered. A level below
// kDuckFloor ducks to kDuckFloor: the system-audio tap records after the
// stream's volume and undoes Omvi's gain, which it cannot do from silence.
// Each change goes through DuckGains: announce, set, confirm.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/device/audio_system.h"
#include "audio/device/process_table.h"
#include "audio/ducking/other_audio_sessions.h"
#include "audio/ducking/turned_down_file.h"
#include "audio/tap/duck_gains.h"
#include "core/channel.h"
#include "core/named_thread.h"

namespace omvi::audio::ducking {

inline constexpr float kDuckFloor = 0.05f;
inline constexpr auto kDuckRescan = std::chrono::seconds(1);

struct DuckOn {
  float level = 1.0f;  // 0.00 .. 0.99: the factor for every lowered stream's saved volume
  bool operator==(const DuckOn&) const = default;
};
struct DuckOff {
  bool operator==(const DuckOff&) const = default;
};
using DuckCommand = std::variant<DuckOn, DuckOff>;

struct DuckedSession {
  OtherAudioSession session;
  float saved_volume = 1.0f;
};

struct DuckingContext {
  std::shared_ptr<device::AudioSystem> audio;
  std::shared_ptr<const device::ProcessTable> processes;  // may be null: only this pid is ours
  std::shared_ptr<tap::DuckGains> gains;                  // may be null
  std::shared_ptr<TurnedDownFile> file;                   // may be null: no file
  int own_pid = 0;                                        // 0: this process
  std::chrono::steady_clock::duration rescan = kDuckRescan;
};

// The gain a level applies: the level, but never below kDuckFloor. Any thread.
float duck_gain(float level);

// Body of the "omvi-duck" thread; returns when the channel is closed, after
// restoring every lowered stream.
void ducking_loop(core::Receiver<DuckCommand> commands, DuckingContext context);

// Body of the start-up "omvi-duck" thread: every current stream whose session
// id has an entry gets the first such entry's volume; the entries that matched
// nothing stay in the file (deleted when none remain). A failed listing
// restores nothing and keeps every entry.
void restore_turned_down(std::vector<TurnedDownEntry> entries, DuckingContext context);

// A running ducking thread. Dropping it closes the channel and joins the
// thread, which restores before it ends. Control thread.
class Ducking {
 public:
  explicit Ducking(DuckingContext context);
  Ducking(Ducking&&) noexcept = default;
  Ducking& operator=(Ducking&&) noexcept = default;
  ~Ducking();

  // Any thread. False once the thread has ended.
  bool send(DuckCommand command);

 private:
  core::Sender<DuckCommand> sender_;
  core::NamedThread thread_;
};

}  // namespace omvi::audio::ducking
