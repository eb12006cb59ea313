/*
 * Opens a media file and starts the thread that decodes it into a bounded channel. The caller gets
 * the receiving end together with a status shared with the thread; once the chunks have ended,
 * file_source_failure turns that status into the run's failure text or none. A process-wide
 * counter follows the decoders.
 */
#include "session/file_run.h"

#include <atomic>
#include <system_error>

namespace omvi::session {
namespace {

std::atomic<std::size_t> g_live_decoders{0};

}  // namespace

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

Result<FileSource, std::string> open_file_source(const std::string& path) {
  auto file = audio::file::open_media_file(path);
  if (!file) return unexpected(std::move(file).error());
  return start_file_source(std::move(*file), core::steady_clock(), start_detached_thread);
}

Result<FileSource, std::string> start_file_source(audio::file::MediaFile file, core::Clock& clock,
                                                  const ThreadStarter& start_thread) {
  auto [tx, rx] = core::make_bounded_channel<audio::file::FileChunk>(audio::file::kFileChannelChunks);
  auto status = std::make_shared<audio::file::FileSourceStatus>();
  // Shared with the body, so that a thread that never starts gives the file back
  // to be closed here and not on some other thread.
  struct Inputs {
    audio::file::MediaFile file;
    core::Sender<audio::file::FileChunk> chunks;
  };
  auto inputs = std::make_shared<Inputs>(Inputs{std::move(file), std::move(tx)});
  // Counted before the start, so the number already includes this decoder when the function
  // returns, even if its thread has not run yet.
  g_live_decoders.fetch_add(1);
  try {
    start_thread([inputs, status, &clock] {
      // Takes the decoder off the count when the body ends, by whichever way it leaves.
      struct Count {
        ~Count() { g_live_decoders.fetch_sub(1); }
      } count;
      audio::file::file_source_loop(std::move(inputs->file), std::move(inputs->chunks), status, clock);
    });
  } catch (const std::system_error& e) {
    // The body did not run, so its Count cannot do this.
    g_live_decoders.fetch_sub(1);
    return unexpected(e.code().message());
  }
  return FileSource{std::move(rx), std::move(status)};
}

std::optional<std::string> file_source_failure(const audio::file::FileSourceStatus& status) {
  if (status.error()) return std::string(kFileUnreadable);
  return std::nullopt;
}

std::size_t live_file_decoders() { return g_live_decoders.load(); }

}  // namespace omvi::session
