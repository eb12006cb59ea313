// The live run's neighbours on the real devices: playback, the system-audio
// tap, the capture pipeline, the microphone alone, "omvi-duck", the
// microphone level of a "call" run and the file source, all built on the
// program's AudioServices. The program composes them once (app/); tests of a
// whole run use the same composition.
#pragma once

#include <memory>

#include "audio/device/process_table.h"
#include "session/session_services.h"
#include "shell/audio_services.h"

namespace omvi::shell {

// Without a sound server (`audio` null or without a system) only file runs
// have their source; playback and capture are "not available yet". The
// runtime is read from `audio` at each start (run() sets it after this
// composition); the returned services' own runtime, credentials, account and
// analytics are the caller's to set. Any thread.
std::shared_ptr<session::SessionServices> make_session_services(std::shared_ptr<AudioServices> audio,
                                                                std::shared_ptr<audio::device::ProcessTable> processes);

}  // namespace omvi::shell
