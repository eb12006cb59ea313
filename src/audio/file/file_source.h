// The file source: a media file as the same input the live capture gives,
// 24 kHz mono chunks of 480 samples delivered at about real-time pace.
//
// Opening (open_media_file): the file is opened by the program itself and the
// container reader reads it through a byte source, with the file name's
// extension as a hint. A picked file is untrusted, so the reader gets only the
// containers MP4/MOV, Matroska/WebM, Ogg, WAV, CAF, MP3, FLAC and ADTS AAC and
// may open nothing else (no other file, no network). The default audio track
// is taken (48 kHz when it states no rate). Failures are texts for the user:
// the system's text when the file cannot be opened, "this file has no audio
// track", or the decoding library's text.
//
// Decoding (file_source_loop, on its own thread): packets of other tracks are
// skipped; an undecodable packet is skipped and counted; at the end of the
// packets the decoder is drained so that its last frames are kept. Frames are
// converted to float (libswresample, sample format only), down-mixed to mono,
// brought to 24 kHz with resample_linear_block, and sent in chunks, waiting
// while the channel is full and sleeping 20 ms after each. The last chunk is
// padded with zeros. A read error is not an end of file: it is recorded in the
// status with the library's text and the loop ends. Neither is a file that ends
// inside its last packet (cut short): "can't read this file: it ends early". A gone receiver ends the
// loop at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/common/stream_format.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/result.h"

namespace omvi::audio::file {

using FileChunk = std::array<float, common::kChunkSamples>;

inline constexpr std::uint32_t kDefaultTrackRateHz = 48000;
inline constexpr std::size_t kFileChannelChunks = 64;
inline constexpr auto kFileChunkPace = std::chrono::milliseconds(20);
inline constexpr const char* kAllowedContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,wav,caf,mp3,flac,aac";

struct FileSourceStatus {
  void set_error(std::string text);
  std::optional<std::string> error() const;
  std::atomic<std::uint64_t> skipped_packets{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
};

// An opened media file with the decoder of its default audio track.
class MediaFile {
 public:
  MediaFile(MediaFile&&) noexcept;
  MediaFile& operator=(MediaFile&&) noexcept;
  ~MediaFile();

  std::uint32_t sample_rate_hz() const;
  int track() const;

  struct Impl;
  explicit MediaFile(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Where the container reader takes its bytes from: an open file, or a test's
// source. Called on whichever thread reads the container.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buf`: the count, 0 at the end, or a negative errno.
  virtual int read(std::uint8_t* buf, int size) = 0;
  // Moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END: the new position,
  // or a negative errno.
  virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
  // The size in bytes, or a negative errno when it is not known.
  virtual std::int64_t size() = 0;
};

// Control thread. Errors are texts for the user.
Result<MediaFile, std::string> open_media_file(const std::filesystem::path& path);
// The same over any byte source; `extension` (without the dot, may be empty)
// is the hint for the container format. Control thread.
Result<MediaFile, std::string> open_media_source(std::unique_ptr<ByteSource> source, std::string_view extension);

// The decoding thread's body.
void file_source_loop(MediaFile file, core::Sender<FileChunk> chunks, std::shared_ptr<FileSourceStatus> status,
                      core::Clock& clock);

}  // namespace omvi::audio::file
