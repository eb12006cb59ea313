#include "audio/file/file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <vector>

#include "audio/dsp/linear_resample.h"

namespace omvi::audio::file {

void FileSourceStatus::set_error(std::string text) {
  std::lock_guard lock(mutex_);
  error_ = std::move(text);
}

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

}  // namespace

struct MediaFile::Impl {
  std::unique_ptr<AVFormatContext, FormatClose> format;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  int track = -1;
  std::uint32_t rate = kDefaultTrackRateHz;
};

MediaFile::MediaFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaFile::MediaFile(MediaFile&&) noexcept = default;
MediaFile& MediaFile::operator=(MediaFile&&) noexcept = default;
MediaFile::~MediaFile() = default;
std::uint32_t MediaFile::sample_rate_hz() const { return impl_->rate; }
int MediaFile::track() const { return impl_->track; }

Result<MediaFile, std::string> open_media_file(const std::filesystem::path& path) {
  auto impl = std::make_unique<MediaFile::Impl>();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kAllowedContainers, 0);
  AVFormatContext* raw = nullptr;
  // "file:" keeps a name such as "http:x" or "concat:a|b" a local path.
  const std::string url = "file:" + path.string();
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return unexpected("can't open this file: " + av_text(rc));
  impl->format.reset(raw);
  if ((rc = avformat_find_stream_info(raw, nullptr)) < 0) return unexpected("can't read this file: " + av_text(rc));
  const AVCodec* decoder = nullptr;
  const int track = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (track < 0 || !decoder) return unexpected(std::string("this file has no audio track"));
  impl->track = track;
  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec) return unexpected(std::string("can't decode this file"));
  if ((rc = avcodec_parameters_to_context(impl->codec.get(), raw->streams[track]->codecpar)) < 0 ||
      (rc = avcodec_open2(impl->codec.get(), decoder, nullptr)) < 0)
    return unexpected("can't decode this file: " + av_text(rc));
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
        last_partial = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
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
    if (!to_float(frame)) {
      status_->skipped_packets.fetch_add(1);
      return true;
    }
    const std::size_t frames = static_cast<std::size_t>(frame->nb_samples);
    mono_.assign(frames, 0.f);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.f;
      for (int c = 0; c < channels; ++c) sum += interleaved_[f * channels + c];
      mono_[f] = sum / static_cast<float>(channels);
    }
    dsp::resample_linear_block(resample_, mono_, accumulated_);
    std::size_t at = 0;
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
    if (!swr_ || format != swr_format_ || av_channel_layout_compare(&frame->ch_layout, &swr_layout_) != 0) {
      av_channel_layout_uninit(&swr_layout_);
      if (av_channel_layout_copy(&swr_layout_, &frame->ch_layout) < 0) return false;
      SwrContext* s = nullptr;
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
    auto* out = reinterpret_cast<std::uint8_t*>(interleaved_.data());
    const int got = swr_convert(swr_.get(), &out, frame->nb_samples, const_cast<const std::uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got < 0) return false;
    interleaved_.resize(static_cast<std::size_t>(got) * channels);
    frame->nb_samples = got;
    return true;
  }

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
