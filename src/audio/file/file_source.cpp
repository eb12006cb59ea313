/*
 * Opens a media file through FFmpeg and turns one audio track of it into fixed-size mono chunks on
 * a channel. open_media_file checks the path and passes an FdSource to open_media_source, which
 * ties reader, container and decoder together inside a MediaFile. file_source_loop then consumes
 * that MediaFile in a Decoder: run feeds packets to the codec, receive empties it after each one,
 * and take mixes, resamples and cuts the result into chunks. FileSourceStatus is what the loop
 * shares with its caller: an error text under a mutex and an atomic count of skipped packets.
 */
#include "audio/file/file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audio/dsp/linear_resample.h"

namespace omvi::audio::file {

void FileSourceStatus::set_error(std::string text) {
  std::lock_guard lock(mutex_);
  error_ = std::move(text);
}

// Copies the text under the lock, so a later set_error cannot change what the caller holds. Empty
// until the first error is set.
std::optional<std::string> FileSourceStatus::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Closing leaves a `pb` that was attached before opening, as open_media_source does, to its owner;
// IoFree releases it afterwards.
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Reads an open file descriptor; closes it at the end.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ~FdSource() override { ::close(fd_); }
  // A read broken off by a signal is tried again; handing EINTR on would end the decoding as a
  // read error.
  int read(std::uint8_t* buf, int size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, static_cast<std::size_t>(size));
      if (n >= 0) return static_cast<int>(n);
      if (errno != EINTR) return -errno;
    }
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    const off_t at = ::lseek(fd_, offset, whence);
    return at < 0 ? -errno : at;
  }
  std::int64_t size() override {
    struct stat st {};
    return ::fstat(fd_, &st) < 0 ? -errno : st.st_size;
  }

 private:
  int fd_;
};

// The buffer is freed through `io`, not through the pointer first allocated, because the library
// may have replaced it. It goes first, since avio_context_free does not release it.
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

constexpr int kIoBufferBytes = 64 * 1024;

// Translates between the two conventions: ByteSource says 0 at the end, where the library wants
// AVERROR_EOF, and a negative errno becomes the matching AVERROR code.
int io_read(void* opaque, std::uint8_t* buf, int size) {
  const int n = static_cast<ByteSource*>(opaque)->read(buf, size);
  if (n == 0) return AVERROR_EOF;
  return n < 0 ? AVERROR(-n) : n;
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<ByteSource*>(opaque);
  // AVSEEK_SIZE asks for the length and moves nothing. AVSEEK_FORCE is a flag of the library that
  // lseek does not know, so SEEK_SET | AVSEEK_FORCE reaches the source as plain SEEK_SET.
  const std::int64_t at = (whence & AVSEEK_SIZE) ? source->size() : source->seek(offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(static_cast<int>(-at)) : at;
}

// The library's pick of the default audio track passes over tracks whose
// rate is unknown; such a track is still the file's sound.
int rateless_audio_track(AVFormatContext* format, const AVCodec** decoder) {
  // Returns the first audio stream that has no rate but does have a decoder, and stores that
  // decoder in `decoder`. A stream without a decoder is passed over; if none is left, the result
  // is the same code av_find_best_stream gives, so the caller tests for one value.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->sample_rate > 0) continue;
    if ((*decoder = avcodec_find_decoder(par->codec_id))) return static_cast<int>(i);
  }
  return AVERROR_STREAM_NOT_FOUND;
}

// Containers that name other files (playlists, references) get nothing.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

struct MediaFile::Impl {
  // Destroyed in reverse: the decoder and the reader before the bytes they read.
  std::unique_ptr<ByteSource> source;
  // Holds a bare pointer to `source`, so the source must not be replaced while this exists.
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, FormatClose> format;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  int track = -1;
  std::uint32_t rate = kDefaultTrackRateHz;
};

MediaFile::MediaFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because deleting Impl needs its full definition. A
// moved-from MediaFile has no Impl, so its accessors must not be called.
MediaFile::MediaFile(MediaFile&&) noexcept = default;
MediaFile& MediaFile::operator=(MediaFile&&) noexcept = default;
MediaFile::~MediaFile() = default;
std::uint32_t MediaFile::sample_rate_hz() const { return impl_->rate; }
int MediaFile::track() const { return impl_->track; }

Result<MediaFile, std::string> open_media_file(const std::filesystem::path& path) {
  // Non-blocking while opening, so that a FIFO cannot hold up the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  // Owns the descriptor from here on, so each early return below closes it.
  auto source = std::make_unique<FdSource>(fd);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return unexpected(std::string(std::strerror(errno)));
  // Opening a directory read-only succeeds, so it has to be turned away here to give the user the
  // system's own text for it.
  if (S_ISDIR(st.st_mode)) return unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("not a regular file"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return open_media_source(std::move(source), extension);
}

Result<MediaFile, std::string> open_media_source(std::unique_ptr<ByteSource> source, std::string_view extension) {
  auto impl = std::make_unique<MediaFile::Impl>();
  impl->source = std::move(source);
  // Must come from av_malloc: the library may reallocate the buffer, and IoFree releases it with
  // av_freep.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return unexpected(av_text(AVERROR(ENOMEM)));
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferBytes, 0, impl->source.get(), io_read, nullptr, io_seek);
  if (!io) {
    av_free(buffer);
    return unexpected(av_text(AVERROR(ENOMEM)));
  }
  impl->io.reset(io);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return unexpected(av_text(AVERROR(ENOMEM)));
  // With `pb` set before opening, bytes come through the callbacks and the name passed below is
  // not opened as a file.
  raw->pb = io;
  raw->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kAllowedContainers, 0);
  // The name only carries the extension hint to the prober.
  const std::string hint = extension.empty() ? std::string() : "media." + std::string(extension);
  int rc = avformat_open_input(&raw, hint.c_str(), nullptr, &options);  // frees `raw` on failure
  av_dict_free(&options);
  if (rc < 0) return unexpected(av_text(rc));
  // Owned only now, since a failed open has already freed the context and a second release would
  // be a double free.
  impl->format.reset(raw);
  // Reads ahead to fill in stream parameters that the header may lack, such as the sample rate, so
  // it must precede the choice of a track.
  if ((rc = avformat_find_stream_info(raw, nullptr)) < 0) return unexpected(av_text(rc));
  const AVCodec* decoder = nullptr;
  int track = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (track == AVERROR_STREAM_NOT_FOUND) track = rateless_audio_track(raw, &decoder);
  if (track == AVERROR_STREAM_NOT_FOUND) return unexpected(std::string("this file has no audio track"));
  if (track < 0) return unexpected(av_text(track));
  if (!decoder) return unexpected(av_text(AVERROR_DECODER_NOT_FOUND));
  impl->track = track;
  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec) return unexpected(av_text(AVERROR(ENOMEM)));
  if ((rc = avcodec_parameters_to_context(impl->codec.get(), raw->streams[track]->codecpar)) < 0)
    return unexpected(av_text(rc));
  // A track that states no rate is taken as 48 kHz, and its decoder told so.
  if (impl->codec->sample_rate <= 0) impl->codec->sample_rate = static_cast<int>(kDefaultTrackRateHz);
  if ((rc = avcodec_open2(impl->codec.get(), decoder, nullptr)) < 0) return unexpected(av_text(rc));
  // Taken after opening because the decoder may settle on another rate than the container states.
  // Decoder sets up its resampling from this value.
  if (impl->codec->sample_rate > 0) impl->rate = static_cast<std::uint32_t>(impl->codec->sample_rate);
  return MediaFile(std::move(impl));
}

namespace {

class Decoder {
 public:
  Decoder(MediaFile::Impl& file, core::Sender<FileChunk> chunks, std::shared_ptr<FileSourceStatus> status,
          core::Clock& clock)
      : file_(file),
        chunks_(std::move(chunks)),
        status_(std::move(status)),
        clock_(clock),
        resample_(dsp::LinearResampleState::for_rates(file.rate, common::kStreamSampleRateHz)) {
    accumulated_.reserve(4 * common::kChunkSamples);
  }

  // Reads until the end, an error or a gone receiver. Only the proper end goes on to drain the
  // codec and send the padded remainder.
  void run() {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) return;
    bool open = true;
    bool last_partial = false;
    while (open) {
      const int rc = av_read_frame(file_.format.get(), packet.get());
      if (rc == AVERROR_EOF) {
        // The container promised more than the file holds: it was cut short
        // (an unfinished download or copy), which is not a proper end.
        if (last_partial) status_->set_error("can't read this file: it ends early");
        break;
      }
      if (rc < 0) {
        status_->set_error("can't read this file: " + av_text(rc));
        open = false;
        break;
      }
      if (packet->stream_index == file_.track) {
        // Overwritten by each packet of the track, so only the last one decides: a corrupt packet
        // followed by a good one is not taken for a file cut short.
        last_partial = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        // receive has emptied the codec after the previous packet, so a failure here means a bad
        // packet rather than a full codec.
        if (avcodec_send_packet(file_.codec.get(), packet.get()) < 0) {
          status_->skipped_packets.fetch_add(1);
        } else {
          open = receive(frame.get());
        }
      }
      av_packet_unref(packet.get());
    }
    if (!open) return;
    // The codec may still hold frames: drain it.
    if (avcodec_send_packet(file_.codec.get(), nullptr) >= 0 && !receive(frame.get())) return;
    // take leaves less than one chunk behind, so a single chunk holds the rest. With 240 samples
    // left, the value-initialised array supplies the other 240 as zeros.
    if (!accumulated_.empty()) {
      FileChunk last{};
      std::copy(accumulated_.begin(), accumulated_.end(), last.begin());
      (void)chunks_.send_for(last, std::chrono::hours(24));
    }
  }

 private:
  // Takes every decoded frame out; false when the receiver is gone.
  bool receive(AVFrame* frame) {
    while (true) {
      const int rc = avcodec_receive_frame(file_.codec.get(), frame);
      // EAGAIN means the codec needs another packet, EOF that it is fully drained. Both are normal
      // ends of this loop.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) {
        status_->skipped_packets.fetch_add(1);
        return true;
      }
      const bool ok = take(frame);
      av_frame_unref(frame);
      if (!ok) return false;
    }
  }

  bool take(AVFrame* frame) {
    const int channels = std::max(frame->ch_layout.nb_channels, 1);
    // Has to run before nb_samples is read, as it stores the converted count there. A frame that
    // fails is counted and dropped, and decoding goes on.
    if (!to_float(frame)) {
      status_->skipped_packets.fetch_add(1);
      return true;
    }
    const std::size_t frames = static_cast<std::size_t>(frame->nb_samples);
    mono_.assign(frames, 0.f);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.f;
      for (int c = 0; c < channels; ++c) sum += interleaved_[f * channels + c];
      // The mean, not the sum, keeps the level: six channels with the same 0.5 give 0.5, and the
      // mix cannot exceed the loudest channel.
      mono_[f] = sum / static_cast<float>(channels);
    }
    dsp::resample_linear_block(resample_, mono_, accumulated_);
    std::size_t at = 0;
    // Sends whole chunks and keeps the rest for the next frame. With 1100 samples waiting, two
    // chunks of 480 go out, `at` ends at 960 and 140 stay. The erase comes once after the loop, so
    // the remainder is moved only once.
    while (accumulated_.size() - at >= common::kChunkSamples) {
      FileChunk chunk;
      std::copy_n(accumulated_.begin() + static_cast<std::ptrdiff_t>(at), chunk.size(), chunk.begin());
      at += chunk.size();
      if (!chunks_.send_for(chunk, std::chrono::hours(24))) return false;
      clock_.sleep_for(kFileChunkPace);
    }
    accumulated_.erase(accumulated_.begin(), accumulated_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

  // The frame as interleaved float at its own rate and layout.
  bool to_float(AVFrame* frame) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    // The converter is kept between frames and rebuilt when sample format or channel layout
    // changes. After a failed setup `swr_` is null, so the next frame tries again.
    if (!swr_ || format != swr_format_ || av_channel_layout_compare(&frame->ch_layout, &swr_layout_) != 0) {
      av_channel_layout_uninit(&swr_layout_);
      if (av_channel_layout_copy(&swr_layout_, &frame->ch_layout) < 0) return false;
      SwrContext* s = nullptr;
      // Input and output share layout and rate, so only the sample format changes and planar data
      // becomes interleaved.
      if (swr_alloc_set_opts2(&s, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &frame->ch_layout, format,
                              frame->sample_rate, 0, nullptr) < 0 ||
          swr_init(s) < 0) {
        swr_free(&s);
        swr_.reset();
        return false;
      }
      swr_.reset(s);
      swr_format_ = format;
    }
    const int channels = std::max(frame->ch_layout.nb_channels, 1);
    interleaved_.resize(static_cast<std::size_t>(frame->nb_samples) * channels);
    // Interleaved output has a single plane, so one pointer is enough; 1024 stereo samples fill
    // 2048 floats.
    auto* out = reinterpret_cast<std::uint8_t*>(interleaved_.data());
    const int got = swr_convert(swr_.get(), &out, frame->nb_samples, const_cast<const std::uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got < 0) return false;
    interleaved_.resize(static_cast<std::size_t>(got) * channels);
    frame->nb_samples = got;
    return true;
  }

  // A reference into the MediaFile, which must outlive this object. file_source_loop ensures it by
  // holding the file as a parameter, destroyed after the local Decoder.
  MediaFile::Impl& file_;
  core::Sender<FileChunk> chunks_;
  std::shared_ptr<FileSourceStatus> status_;
  core::Clock& clock_;
  dsp::LinearResampleState resample_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
  AVSampleFormat swr_format_ = AV_SAMPLE_FMT_NONE;
  AVChannelLayout swr_layout_{};
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  std::vector<float> accumulated_;

 public:
  ~Decoder() { av_channel_layout_uninit(&swr_layout_); }
};

}  // namespace

void file_source_loop(MediaFile file, core::Sender<FileChunk> chunks, std::shared_ptr<FileSourceStatus> status,
                      core::Clock& clock) {
  Decoder decoder(file.impl(), std::move(chunks), std::move(status), clock);
  decoder.run();
}

}  // namespace omvi::audio::file
