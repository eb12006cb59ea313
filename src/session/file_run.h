// The input of a "file" run: a media file decoded on its own thread and fed
// at about real-time pace as 480-sample 24 kHz chunks through a bounded
// channel of 64.
//
// Everything that can fail happens before the decoding thread starts, so a
// failed open leaves nothing running. The thread is not joined: it ends at
// the end of the file, on a read error, or at its next send once the run has
// dropped the receiving side.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/file/file_source.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/result.h"

namespace omvi::session {

// The run's end when the file could not be read to its end.
inline constexpr const char* kFileUnreadable = "Omvi can't read the sound of this file";

struct FileSource {
  core::Receiver<audio::file::FileChunk> chunks;
  // Read when the chunks have ended: a read error is recorded here.
  std::shared_ptr<audio::file::FileSourceStatus> status;
};

// Opens the file, picks its default audio track and starts the decoding
// thread. The error is the run's failure text. Control thread.
Result<FileSource, std::string> open_file_source(const std::string& path);

// Starts the thread on an opened file. `clock` paces the chunks and must
// outlive the thread; `start_thread` makes the thread (it throws
// std::system_error when it cannot, which becomes the system's text).
using ThreadStarter = std::function<void(std::function<void()> body)>;
Result<FileSource, std::string> start_file_source(audio::file::MediaFile file, core::Clock& clock,
                                                  const ThreadStarter& start_thread);
void start_detached_thread(std::function<void()> body);

// After the chunks have ended: kFileUnreadable when the file ended early on a
// read error, none for a plain end of file. Any thread.
std::optional<std::string> file_source_failure(const audio::file::FileSourceStatus& status);

// Decoding threads alive now (tests). Any thread.
std::size_t live_file_decoders();

}  // namespace omvi::session
